import { describe, expect, it } from 'vitest';
import { clampRunHeight, DEFAULT_LAYOUT, fitPadding, followResize, glides, loadLayout, MINIMAP_SIZE, saveLayout, showsMinimap } from './layout';

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
  };
}

const num = (p: string) => Number(p.replace('px', ''));

describe('the layout kept across restarts', () => {
  it('comes back as it was saved, and unreadable parts give the default', () => {
    const storage = memoryStorage();
    expect(loadLayout(storage)).toEqual(DEFAULT_LAYOUT);
    saveLayout(storage, { runHeight: 333, runFolded: true, inspectorFolded: true });
    expect(loadLayout(storage)).toEqual({ runHeight: 333, runFolded: true, inspectorFolded: true });
    for (const kept of ['{', '"text"', 'null', '{"runHeight":"tall","runFolded":1}', '[]']) {
      expect(loadLayout(memoryStorage({ 'kestrova.layout': kept }))).toEqual(DEFAULT_LAYOUT);
    }
    // A storage that refuses to write only forgets.
    expect(() =>
      saveLayout(
        {
          setItem: () => {
            throw new Error('quota');
          },
        },
        DEFAULT_LAYOUT,
      ),
    ).not.toThrow();
  });

  it('keeps the run area between its bar and what leaves the canvas room', () => {
    const cases: [number, number, number][] = [
      [210, 700, 210],
      [40, 700, 120],
      [900, 700, 506],
      [600, 560, 366],
      [Number.NaN, 700, 210],
      // A window too small for both: the run area keeps its least.
      [300, 250, 120],
    ];
    for (const [height, windowHeight, want] of cases) expect([height, windowHeight, clampRunHeight(height, windowHeight)]).toEqual([height, windowHeight, want]);
  });
});

describe('fitting the flow clear of the minimap and the zoom buttons', () => {
  it('a wide flow gets the band above the minimap; a tall one the band beside it', () => {
    const canvas = { width: 664, height: 456 };
    const wide = fitPadding(canvas, { width: 620, height: 90 }, MINIMAP_SIZE);
    expect(num(wide.bottom)).toBeGreaterThanOrEqual(MINIMAP_SIZE.height + 15);
    expect(num(wide.right)).toBeLessThan(MINIMAP_SIZE.width);
    const tall = fitPadding(canvas, { width: 180, height: 700 }, MINIMAP_SIZE);
    expect(num(tall.right)).toBeGreaterThanOrEqual(MINIMAP_SIZE.width + 15);
    // Without a minimap only the zoom buttons' band is kept.
    const plain = fitPadding(canvas, { width: 620, height: 90 }, null);
    expect(num(plain.right)).toBeLessThan(40);
    expect(num(plain.bottom)).toBeGreaterThanOrEqual(40);
  });

  it('shows the minimap only on a canvas with room for it', () => {
    expect(showsMinimap({ width: 664, height: 456 })).toBe(true);
    expect(showsMinimap({ width: 364, height: 456 })).toBe(false);
    expect(showsMinimap({ width: 800, height: 200 })).toBe(false);
  });
});

describe('the view when the canvas changes size', () => {
  const big = { width: 664, height: 456 };
  const fittedView = { x: 31.5, y: 12, zoom: 0.84 };

  it('fits again a view that was fitted', () => {
    const cases: [{ width: number; height: number }, { width: number; height: number }][] = [
      // The run area grows, the inspector unfolds, the window shrinks, and back.
      [big, { width: 664, height: 300 }],
      [big, { width: 404, height: 456 }],
      [big, { width: 300, height: 250 }],
      [{ width: 300, height: 250 }, big],
    ];
    for (const [before, after] of cases) {
      expect(followResize(before, after, fittedView, fittedView)).toBe('refit');
      // A fit still under way is fitted again too.
      expect(followResize(before, after, { x: 5, y: 5, zoom: 1 }, 'fitting')).toBe('refit');
    }
  });

  it("keeps the user's zoom and what lay in the middle of the canvas", () => {
    const panned = { x: -240, y: 80, zoom: 1.5 };
    const after = { width: 404, height: 300 };
    const kept = followResize(big, after, panned, fittedView);
    expect(kept).toEqual({ x: -370, y: 2, zoom: 1.5 });
    // The flow point in the middle of the canvas stays in the middle.
    const middle = (size: typeof big, v: typeof panned) => [(size.width / 2 - v.x) / v.zoom, (size.height / 2 - v.y) / v.zoom];
    expect(middle(after, kept as typeof panned)).toEqual(middle(big, panned));
  });

  it('does nothing when the size did not change or the canvas is hidden', () => {
    expect(followResize(big, { ...big }, fittedView, fittedView)).toBeNull();
    expect(followResize(big, { width: 0, height: 0 }, fittedView, fittedView)).toBeNull();
    // The canvas's first measure moves nothing, whatever the view.
    expect(followResize({ width: 0, height: 0 }, big, fittedView, fittedView)).toBeNull();
    expect(followResize({ width: 0, height: 0 }, big, fittedView, 'fitting')).toBeNull();
  });
});

describe('a fit glides only over a short way', () => {
  const canvas = { width: 800, height: 500 };
  it.each<[string, { x: number; y: number; zoom: number }, { x: number; y: number; zoom: number }, boolean]>([
    ['from a view near the flow', { x: 100, y: 40, zoom: 1 }, { x: 20, y: 10, zoom: 1.2 }, true],
    ['from a view a few canvases away', { x: -3800, y: 0, zoom: 1 }, { x: 20, y: 10, zoom: 1 }, true],
    ['from a view far away', { x: -300000, y: 1200, zoom: 1 }, { x: 20, y: 10, zoom: 1 }, false],
    ['across a large change of zoom', { x: 20, y: 10, zoom: 0.05 }, { x: 20, y: 10, zoom: 1 }, false],
    ['from a broken view', { x: Number.NaN, y: 0, zoom: 1 }, { x: 20, y: 10, zoom: 1 }, false],
  ])('%s', (_name, from, to, want) => {
    expect(glides(from, to, canvas)).toBe(want);
  });
});
