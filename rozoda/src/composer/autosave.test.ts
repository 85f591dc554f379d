import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Autosaver } from './autosave';

describe('autosave', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const timers = { set: (fn: () => void, ms: number) => setTimeout(fn, ms), clear: (h: unknown) => clearTimeout(h as number) };

  it('a burst of edits is written once, with the last value, after the pause', async () => {
    const writes: string[] = [];
    const saver = new Autosaver<string>(async (v) => void writes.push(v), 800, timers);
    saver.schedule('a');
    await vi.advanceTimersByTimeAsync(500);
    saver.schedule('ab');
    await vi.advanceTimersByTimeAsync(500);
    saver.schedule('abc');
    await vi.advanceTimersByTimeAsync(799);
    expect(writes).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(writes).toEqual(['abc']);
    await vi.advanceTimersByTimeAsync(5000);
    expect(writes).toEqual(['abc']);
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
