import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Picture } from './api';
import { composite, EditorSession, History, LatestQueue, previewEdge, shiftedPicture, stampCover, strokeCover } from './editing';

const pic = (width: number, height: number, f: (i: number) => number): Picture => ({
  width,
  height,
  data: Uint8ClampedArray.from({ length: width * height * 4 }, (_, i) => f(i)),
});

function frame(p: Picture): ArrayBuffer {
  const buf = new ArrayBuffer(8 + p.data.length);
  const v = new DataView(buf);
  v.setUint32(0, p.width, true);
  v.setUint32(4, p.height, true);
  new Uint8Array(buf, 8).set(p.data);
  return buf;
}

describe('LatestQueue', () => {
  it('runs one request at a time and keeps only the newest waiting one', async () => {
    const started: number[] = [];
    const shown: number[] = [];
    const finish: Array<() => void> = [];
    const q = new LatestQueue<number, number>(
      (n) => {
        started.push(n);
        return new Promise((resolve) => finish.push(() => resolve(n)));
      },
      (r) => shown.push(r),
      () => {},
    );
    q.request(1);
    q.request(2);
    q.request(3);
    expect(started).toEqual([1]);
    finish.shift()!();
    await vi.waitFor(() => expect(started).toEqual([1, 3]));
    expect(shown).toEqual([1]);
    q.cancel();
    finish.shift()!();
    await Promise.resolve();
    await Promise.resolve();
    // A cancelled answer is not shown.
    expect(shown).toEqual([1]);
    await vi.waitFor(() => expect(q.idle).toBe(true));
  });
});

describe('heal brush', () => {
  it('stamps a soft round dab and keeps the strongest value', () => {
    const cover = new Uint8Array(11 * 11);
    stampCover(cover, 11, 11, 5.5, 5.5, 4);
    expect(cover[5 * 11 + 5]).toBe(255);
    expect(cover[0]).toBe(0);
    const rim = cover[5 * 11 + 2];
    expect(rim).toBeGreaterThan(0);
    expect(rim).toBeLessThan(255);
    cover[5 * 11 + 5] = 10;
    stampCover(cover, 11, 11, 0, 0, 1);
    expect(cover[5 * 11 + 5]).toBe(10);
    // A long stroke leaves no gap between its ends.
    const line = new Uint8Array(100 * 5);
    strokeCover(line, 100, 5, { x: 2, y: 2.5 }, { x: 97, y: 2.5 }, 2);
    for (let x = 2; x < 97; x++) expect(line[2 * 100 + x]).toBe(255);
  });

  it('shifts the source with the edge repeated and composites by the cover', () => {
    const p = pic(3, 1, (i) => (i % 4 === 3 ? 255 : Math.floor(i / 4) * 10));
    const s = shiftedPicture(p, 1, 0);
    expect([...s.data]).toEqual([10, 10, 10, 255, 20, 20, 20, 255, 20, 20, 20, 255]);
    const layer = new Uint8ClampedArray([200, 200, 200, 255, 100, 100, 100, 51, 9, 9, 9, 0]);
    const out = composite(p, layer);
    expect([...out.data]).toEqual([200, 200, 200, 255, 28, 28, 28, 255, 20, 20, 20, 255]);
  });
});

describe('EditorSession', () => {
  let invoke: ReturnType<typeof vi.fn>;
  let next = 1;
  beforeEach(() => {
    next = 1;
    invoke = vi.fn();
    (window as unknown as { __KESTROVA_SHELL__: unknown }).__KESTROVA_SHELL__ = { core: { invoke } };
  });
  afterEach(() => {
    delete (window as unknown as { __KESTROVA_SHELL__?: unknown }).__KESTROVA_SHELL__;
  });

  it('previews on a proxy, applies at full size, undoes, and holds each new picture', async () => {
    const big = pic(2000, 10, () => 1);
    const filtered = pic(2000, 10, () => 2);
    const proxy = pic(1024, 5, () => 3);
    invoke.mockImplementation((cmd: string, args: { proxyEdge?: number }) => {
      if (cmd === 'pixels_hold') return Promise.resolve({ handle: next++, width: 2000, height: 10 });
      if (cmd === 'pixels_filter') return Promise.resolve(frame(args.proxyEdge ? proxy : filtered));
      if (cmd === 'pixels_release') return Promise.resolve(true);
      return Promise.reject('unexpected ' + cmd);
    });
    const s = await EditorSession.open(big);
    expect(s.handle).toBe(1);
    const shown = await s.preview({ filter: 'gaussian_blur', values: { blur_radius: 8 } });
    expect(shown.width).toBe(1024);
    expect(invoke.mock.calls[1][1]).toEqual({
      handle: 1,
      filter: 'gaussian_blur',
      params: { blur_radius: 8 },
      area: { x: 0, y: 0, w: 2000, h: 10 },
      proxyEdge: 1024,
    });
    await s.apply({ filter: 'gaussian_blur', values: { blur_radius: 8 } });
    expect(invoke.mock.calls[2][1]).not.toHaveProperty('proxyEdge');
    expect(s.picture.data[0]).toBe(2);
    expect(s.handle).toBe(2);
    expect(invoke.mock.calls.filter((c) => c[0] === 'pixels_release').map((c) => c[1])).toEqual([{ handle: 1 }]);
    expect(s.canUndo).toBe(true);
    await s.undo();
    expect(s.picture.data[0]).toBe(1);
    expect(s.handle).toBe(3);
    expect(s.canUndo).toBe(false);
    await s.close();
    expect(invoke.mock.calls.at(-1)?.slice(0, 2)).toEqual(['pixels_release', { handle: 3 }]);
  });

  it('holds the picture again when the desktop evicted it', async () => {
    invoke.mockImplementation((cmd: string, args: { handle?: number }) => {
      if (cmd === 'pixels_hold') return Promise.resolve({ handle: next++, width: 1, height: 1 });
      if (cmd === 'pixels_filter')
        return args.handle === 1
          ? Promise.reject('no picture is held under 1 — hold it again')
          : Promise.resolve(frame(pic(1, 1, () => 5)));
      return Promise.resolve(true);
    });
    const s = await EditorSession.open(pic(1, 1, () => 0));
    const shown = await s.preview({ filter: 'mosaic', values: {} });
    expect(shown.data[0]).toBe(5);
    expect(s.handle).toBe(2);
  });

  it('needs no proxy for small pictures', () => {
    expect(previewEdge(1024, 800)).toBeUndefined();
    expect(previewEdge(1025, 10)).toBe(1024);
    expect(previewEdge(10, 4000)).toBe(1024);
  });

  it('keeps at most the undo depth', () => {
    const h = new History(2);
    for (const v of [1, 2, 3]) h.push(pic(1, 1, () => v));
    expect(h.size).toBe(2);
    expect(h.pop()!.data[0]).toBe(3);
    expect(h.pop()!.data[0]).toBe(2);
    expect(h.pop()).toBeUndefined();
  });
});
