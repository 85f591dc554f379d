// Writes the canvas to the desktop's autosave slot a moment after an edit, so a burst of edits (a
// drag, typing a prompt) costs a write per moment, not one per change, and nothing is left
// unwritten: a pending write can be flushed at once (before the page goes away, before another flow
// is opened). The moment counts from the first edit not yet written, not the last: a drag that
// goes on is written as it goes, each edit at most `delayMs` after it was made.

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const browserTimers: Timers = {
  set: (fn, ms) => window.setTimeout(fn, ms),
  clear: (h) => window.clearTimeout(h as number),
};

export class Autosaver<T> {
  private pending: { value: T } | null = null;
  private timer: unknown = null;
  private writing: Promise<void> = Promise.resolve();
  private inFlight: { value: T } | null = null;
  private failures = 0;

  constructor(
    private readonly write: (value: T) => Promise<unknown>,
    private readonly delayMs = 150,
    private readonly timers: Timers = browserTimers,
    private readonly onError: (message: unknown) => void = () => {},
  ) {}

  // A newer value replaces the one waiting, and is written when that one would have been.
  schedule(value: T): void {
    this.pending = { value };
    if (this.timer !== null) return;
    this.timer = this.timers.set(() => {
      this.timer = null;
      void this.flush();
    }, this.delayMs);
  }

  hasPending(): boolean {
    return this.pending !== null;
  }

  // Writes the waiting value now (after any write in progress) and resolves when it is written.
  flush(): Promise<void> {
    if (this.timer !== null) {
      this.timers.clear(this.timer);
      this.timer = null;
    }
    const job = this.pending;
    this.pending = null;
    if (!job) return this.writing;
    this.writing = this.writing.then(async () => {
      this.inFlight = job;
      try {
        await this.write(job.value);
        this.failures = 0;
        if (this.inFlight === job) this.inFlight = null;
      } catch (e) {
        if (this.inFlight === job) this.inFlight = null;
        this.failures++;
        this.onError(e);
        // Keep the value for the next edit or flush unless something newer came meanwhile.
        if (this.pending === null && this.failures < 3) this.pending = job;
      }
    });
    return this.writing;
  }

  // What is not known to be written, newest first: the value waiting, else the one being written.
  // A page that goes away keeps this itself, as its requests may be cut off with it.
  unwritten(): T | null {
    return this.pending?.value ?? this.inFlight?.value ?? null;
  }

  cancel(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    this.pending = null;
  }
}

const UNWRITTEN_KEY = 'kestrova.autosave.unwritten';

// The autosave a page could not write before it went away.
export function keepUnwritten(storage: Pick<Storage, 'setItem'>, value: unknown): void {
  try {
    storage.setItem(UNWRITTEN_KEY, JSON.stringify(value));
  } catch {
    // Too large or refused: the desktop's last autosave stays what the next start shows.
  }
}

// Drops the kept autosave once the desktop has what it held.
export function forgetUnwritten(storage: Pick<Storage, 'removeItem'>): void {
  try {
    storage.removeItem(UNWRITTEN_KEY);
  } catch {
    // Unreadable storage: the next start finds nothing there or the same canvas.
  }
}

// What the page does as its window closes: what is not written yet is kept in the page's own
// storage at once (should the window go before the write ends), then written to the desktop; the
// kept copy goes again once the desktop has it.
export async function flushBeforeClose(
  autosaver: Pick<Autosaver<unknown>, 'unwritten' | 'flush'>,
  storage: Pick<Storage, 'setItem' | 'removeItem'>,
): Promise<void> {
  const value = autosaver.unwritten();
  if (value === null) return;
  keepUnwritten(storage, value);
  await autosaver.flush();
  if (autosaver.unwritten() === null) forgetUnwritten(storage);
}

// Takes the kept autosave out of the storage (it is written to the desktop again from the canvas
// it gives back); null when there is none or it cannot be read.
export function takeUnwritten(storage: Pick<Storage, 'getItem' | 'removeItem'>): Record<string, unknown> | null {
  let text: string | null = null;
  try {
    text = storage.getItem(UNWRITTEN_KEY);
    storage.removeItem(UNWRITTEN_KEY);
  } catch {
    return null;
  }
  if (text === null) return null;
  try {
    const v = JSON.parse(text);
    return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}
