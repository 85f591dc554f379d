import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Autosaver, flushBeforeClose, keepUnwritten, takeUnwritten } from './autosave';

describe('autosave', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const timers = { set: (fn: () => void, ms: number) => setTimeout(fn, ms), clear: (h: unknown) => clearTimeout(h as number) };

  it('a burst of edits is written once, with the last value, within the delay of its first edit', async () => {
    const writes: string[] = [];
    const saver = new Autosaver<string>(async (v) => void writes.push(v), 150, timers);
    saver.schedule('a');
    await vi.advanceTimersByTimeAsync(100);
    saver.schedule('ab');
    await vi.advanceTimersByTimeAsync(49);
    saver.schedule('abc');
    expect(writes).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(writes).toEqual(['abc']);
    await vi.advanceTimersByTimeAsync(5000);
    expect(writes).toEqual(['abc']);
  });

  it('edits that never pause (a long drag) are written as they go, each within the delay', async () => {
    const writes: { at: number; value: number }[] = [];
    let now = 0;
    const saver = new Autosaver<number>(async (v) => void writes.push({ at: now, value: v }), 150, timers);
    const madeAt = new Map<number, number>();
    for (let i = 0; i < 100; i++) {
      madeAt.set(i, now);
      saver.schedule(i);
      await vi.advanceTimersByTimeAsync(16);
      now += 16;
    }
    await vi.advanceTimersByTimeAsync(200);
    now += 200;
    expect(writes.at(-1)?.value).toBe(99);
    // Every value scheduled is written, or overtaken by a newer one, within 150 ms of being made.
    for (const [value, at] of madeAt) {
      const written = writes.find((w) => w.value >= value);
      expect(written && written.at - at <= 150, `value ${value} made at ${at}`).toBe(true);
    }
  });

  it('flush writes the waiting value at once, and nothing again later', async () => {
    const writes: string[] = [];
    const saver = new Autosaver<string>(async (v) => void writes.push(v), 800, timers);
    saver.schedule('x');
    await saver.flush();
    expect(writes).toEqual(['x']);
    await vi.advanceTimersByTimeAsync(2000);
    expect(writes).toEqual(['x']);
    expect(saver.hasPending()).toBe(false);
  });

  it('writes one after another: a value scheduled during a slow write is written after it', async () => {
    const writes: string[] = [];
    let release!: () => void;
    const saver = new Autosaver<string>(
      (v) =>
        new Promise<void>((resolve) => {
          writes.push(`start ${v}`);
          release = () => {
            writes.push(`end ${v}`);
            resolve();
          };
        }),
      100,
      timers,
    );
    saver.schedule('1');
    await vi.advanceTimersByTimeAsync(100);
    saver.schedule('2');
    await vi.advanceTimersByTimeAsync(100);
    expect(writes).toEqual(['start 1']);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(writes).toEqual(['start 1', 'end 1', 'start 2']);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(writes.at(-1)).toBe('end 2');
  });

  it('a failed write is reported and kept for the next try; a newer value wins over it', async () => {
    const errors: unknown[] = [];
    const writes: string[] = [];
    let fail = true;
    const saver = new Autosaver<string>(
      async (v) => {
        if (fail) throw 'disk full';
        writes.push(v);
      },
      100,
      timers,
      (e) => errors.push(e),
    );
    saver.schedule('kept');
    await vi.advanceTimersByTimeAsync(100);
    expect(errors).toEqual(['disk full']);
    expect(saver.hasPending()).toBe(true);
    fail = false;
    await saver.flush();
    expect(writes).toEqual(['kept']);
  });
});

describe('what a page going away keeps', () => {
  it('knows what is not written yet: the waiting value, else the one being written', async () => {
    let finish: () => void = () => {};
    const writes: string[] = [];
    const saver = new Autosaver<string>(
      (v) =>
        new Promise<void>((r) => {
          writes.push(v);
          finish = r;
        }),
      800,
      { set: () => 1, clear: () => {} },
    );
    expect(saver.unwritten()).toBeNull();
    saver.schedule('a');
    expect(saver.unwritten()).toBe('a');
    const first = saver.flush();
    await Promise.resolve();
    expect(writes).toEqual(['a']);
    // Being written: not known to be written.
    expect(saver.unwritten()).toBe('a');
    saver.schedule('b');
    expect(saver.unwritten()).toBe('b');
    finish();
    await first;
    saver.cancel();
    expect(saver.unwritten()).toBeNull();
  });

  it('keeps it in the page storage for the next start, once', () => {
    const data = new Map<string, string>();
    const storage = {
      getItem: (k: string) => data.get(k) ?? null,
      setItem: (k: string, v: string) => void data.set(k, v),
      removeItem: (k: string) => void data.delete(k),
    };
    expect(takeUnwritten(storage)).toBeNull();
    keepUnwritten(storage, { nodes: [], name: 'Renamed' });
    expect(takeUnwritten(storage)).toEqual({ nodes: [], name: 'Renamed' });
    expect(takeUnwritten(storage)).toBeNull();
    for (const bad of ['{', '[1]', '"x"', 'null']) {
      data.set('kestrova.autosave.unwritten', bad);
      expect(takeUnwritten(storage)).toBeNull();
    }
  });

  it('as the window closes: kept in the page storage during the write, dropped once the desktop has it', async () => {
    const data = new Map<string, string>();
    const storage = { setItem: (k: string, v: string) => void data.set(k, v), removeItem: (k: string) => void data.delete(k) };
    const kept = () => data.get('kestrova.autosave.unwritten') ?? null;
    let outcome: 'write' | 'fail' = 'write';
    const written: string[] = [];
    let release: () => void = () => {};
    const saver = new Autosaver<string>(
      (v) =>
        new Promise<void>((resolve, reject) => {
          release = () => (outcome === 'write' ? (written.push(v), resolve()) : reject('refused'));
        }),
      800,
      { set: () => 1, clear: () => {} },
    );

    // Nothing waiting: nothing written, nothing kept.
    await flushBeforeClose(saver, storage);
    expect([written, kept()]).toEqual([[], null]);

    // The edit waiting for its pause is kept at once and written without the pause.
    saver.schedule('renamed');
    const closing = flushBeforeClose(saver, storage);
    expect(kept()).toBe('"renamed"');
    await Promise.resolve();
    release();
    await closing;
    expect([written, kept()]).toEqual([['renamed'], null]);

    // A write the desktop refuses leaves the kept copy for the next start.
    outcome = 'fail';
    saver.schedule('refused');
    const refused = flushBeforeClose(saver, storage);
    await Promise.resolve();
    release();
    await refused;
    expect([written, kept()]).toEqual([['renamed'], '"refused"']);
  });
});
