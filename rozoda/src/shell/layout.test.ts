import { describe, expect, it } from 'vitest';
import { clampRunHeight, DEFAULT_LAYOUT, fitPadding, loadLayout, MINIMAP_SIZE, saveLayout, showsMinimap } from './layout';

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
