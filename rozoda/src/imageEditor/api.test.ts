import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { parseFrame, pixelsFilter, pixelsHeal, pixelsHold } from './api';

let invoke: ReturnType<typeof vi.fn>;

beforeEach(() => {
  invoke = vi.fn();
  (window as unknown as { __KESTROVA_SHELL__: unknown }).__KESTROVA_SHELL__ = { core: { invoke } };
});

afterEach(() => {
  delete (window as unknown as { __KESTROVA_SHELL__?: unknown }).__KESTROVA_SHELL__;
});

function frame(width: number, height: number, fill: number): ArrayBuffer {
  const buf = new ArrayBuffer(8 + width * height * 4);
  const v = new DataView(buf);
  v.setUint32(0, width, true);
  v.setUint32(4, height, true);
  new Uint8Array(buf, 8).fill(fill);
  return buf;
}

describe('pixel commands', () => {
  it('reads a frame and refuses one whose length does not match its size', () => {
    const p = parseFrame(frame(3, 2, 7));
    expect([p.width, p.height, p.data.length, p.data[23]]).toEqual([3, 2, 24, 7]);
    expect(() => parseFrame(frame(3, 2, 0).slice(0, 31))).toThrow();
    expect(() => parseFrame(new ArrayBuffer(4))).toThrow();
  });

  it('sends pictures raw with their size in headers', async () => {
    invoke.mockResolvedValueOnce({ handle: 4, width: 2, height: 1 });
    const data = new Uint8ClampedArray([1, 2, 3, 4, 5, 6, 7, 8]);
    expect(await pixelsHold({ width: 2, height: 1, data })).toEqual({ handle: 4, width: 2, height: 1 });
    const [cmd, body, options] = invoke.mock.calls[0];
    expect(cmd).toBe('pixels_hold');
    expect(body).toBeInstanceOf(Uint8Array);
    expect([...body]).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
    expect(options).toEqual({ headers: { 'x-width': '2', 'x-height': '1' } });
  });

  it('asks for a proxy only when given an edge, and joins dest, source and cover for healing', async () => {
    invoke.mockResolvedValue(frame(1, 1, 9));
    const area = { x: 0, y: 0, w: 1, h: 1 };
    await pixelsFilter(3, 'mosaic', { mosaic_cell: 4 }, area);
    await pixelsFilter(3, 'mosaic', {}, area, 512);
    expect(invoke.mock.calls[0][1]).toEqual({ handle: 3, filter: 'mosaic', params: { mosaic_cell: 4 }, area });
    expect(invoke.mock.calls[1][1]).toEqual({ handle: 3, filter: 'mosaic', params: {}, area, proxyEdge: 512 });

    invoke.mockReset();
    invoke.mockResolvedValue(new Uint8Array([10, 20, 30, 40]).buffer);
    const dest = { width: 1, height: 1, data: new Uint8ClampedArray([1, 2, 3, 4]) };
    const source = { width: 1, height: 1, data: new Uint8ClampedArray([5, 6, 7, 8]) };
    const layer = await pixelsHeal(dest, source, new Uint8Array([255]));
    expect([...layer]).toEqual([10, 20, 30, 40]);
    const [cmd, body, options] = invoke.mock.calls[0];
    expect(cmd).toBe('pixels_heal');
    expect([...body]).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 255]);
    expect(options).toEqual({ headers: { 'x-width': '1', 'x-height': '1' } });
  });
});
