// Writes the canvas to the desktop's autosave slot a moment after the last edit, so a burst of
// edits (a drag, typing a prompt) costs one write, and nothing is left unwritten: a pending write
// can be flushed at once (before the page goes away, before another flow is opened).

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
  private failures = 0;

  constructor(
    private readonly write: (value: T) => Promise<unknown>,
    private readonly delayMs = 800,
    private readonly timers: Timers = browserTimers,
    private readonly onError: (message: unknown) => void = () => {},
  ) {}

  // A newer value replaces the one waiting; the wait starts again.
  schedule(value: T): void {
    this.pending = { value };
    if (this.timer !== null) this.timers.clear(this.timer);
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
      try {
        await this.write(job.value);
        this.failures = 0;
      } catch (e) {
        this.failures++;
        this.onError(e);
        // Keep the value for the next edit or flush unless something newer came meanwhile.
        if (this.pending === null && this.failures < 3) this.pending = job;
      }
    });
    return this.writing;
  }

  cancel(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    this.pending = null;
  }
}
