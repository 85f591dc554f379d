import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installTips, placeTip, type Box } from './tips';

const box = (left: number, top: number, width: number, height: number): Box => ({ left, top, width, height });
const overlaps = (a: Box, b: Box) => a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height && b.top < a.top + a.height;

describe('where a tip goes', () => {
  const view = { width: 800, height: 560 };
  const size = { width: 120, height: 20 };
  const owner = box(300, 300, 80, 24);
  const cases: { what: string; others: Box[]; side: 'below' | 'above' | 'right' | 'left' }[] = [
    { what: 'nothing around', others: [], side: 'below' },
    { what: 'a row of controls below (the next row of filters)', others: [box(260, 330, 200, 24)], side: 'above' },
    { what: 'controls above and below', others: [box(260, 330, 200, 24), box(260, 250, 200, 44)], side: 'right' },
    { what: 'controls above, below and right (a panel beside the rail)', others: [box(260, 330, 200, 24), box(260, 250, 200, 44), box(386, 280, 200, 60)], side: 'left' },
  ];
  for (const c of cases) {
    it(`${c.what}: ${c.side}`, () => {
      const at = placeTip(owner, size, c.others, view);
      for (const o of [...c.others, owner]) expect(overlaps(at, o)).toBe(false);
      const side = at.top >= owner.top + owner.height ? 'below' : at.top + at.height <= owner.top ? 'above' : at.left >= owner.left + owner.width ? 'right' : 'left';
      expect(side).toBe(c.side);
    });
  }

  it('a palette item between two others, a node right beside it: beside it, slid clear of the node, over nothing', () => {
    // The palette's column at 800x560 (items 26 high, 3 apart), the canvas right of it with a
    // node level with the item, the inspector's fields at the right edge.
    const items = [271, 300, 329, 358, 387].map((top) => box(54, top, 142, 26));
    const owner = items[2];
    const node = box(240, 300, 160, 60);
    const fields = [box(580, 90, 210, 28), box(580, 150, 210, 100), box(580, 300, 210, 28)];
    const others = [...items.filter((b) => b !== owner), node, ...fields];
    const tip = { width: 320, height: 36 };
    const at = placeTip(owner, tip, others, view);
    for (const o of [...others, owner]) expect(overlaps(at, o)).toBe(false);
    // Right of the item, the nearest free place rather than anywhere free: just clear of the
    // node, below it (36 px down) rather than above it (60 px up).
    expect(at.left).toBe(owner.left + owner.width + 6);
    expect(at.top).toBeGreaterThanOrEqual(node.top + node.height);
    expect(at.top).toBeLessThan(node.top + node.height + 8);
  });

  it('stays in the window, and covers the least it can when every side is taken', () => {
    const corner = box(760, 530, 30, 24);
    const at = placeTip(corner, size, [], view);
    expect(at.left + at.width).toBeLessThanOrEqual(view.width);
    expect(at.top + at.height).toBeLessThanOrEqual(view.height);
    expect(overlaps(at, corner)).toBe(false);
    const crowded = placeTip(owner, size, [box(0, 0, 800, 296), box(0, 330, 800, 230), box(386, 296, 40, 34)], view);
    expect(crowded.left + crowded.width).toBeLessThanOrEqual(owner.left);
  });
});

describe('the page tips', () => {
  let remove: () => void;
  beforeEach(() => {
    vi.useFakeTimers();
    document.body.innerHTML = '<button id="stop" title="Stop (Escape)">Stop</button><button id="next">New conversation</button><button id="rail" data-tip="Image editor"></button>';
    remove = installTips(document);
  });
  afterEach(() => {
    remove();
    vi.useRealTimers();
    document.body.innerHTML = '';
  });
  const tip = () => document.querySelector('[data-testid="page-tip"]') as HTMLElement;
  const over = (el: Element) => el.dispatchEvent(new PointerEvent('pointerover', { bubbles: true }));
  const out = (el: Element, to: Element | null) => el.dispatchEvent(new PointerEvent('pointerout', { bubbles: true, relatedTarget: to }));

  it('take the title off while pointed at (the engine shows none), show it after a rest, and put it back when the pointer leaves', () => {
    const stop = document.getElementById('stop')!;
    over(stop);
    expect(stop.hasAttribute('title')).toBe(false);
    expect(tip().hidden).toBe(true);
    vi.advanceTimersByTime(600);
    expect(tip().hidden).toBe(false);
    expect(tip().textContent).toBe('Stop (Escape)');
    out(stop, document.getElementById('next'));
    expect(tip().hidden).toBe(true);
    expect(stop.getAttribute('title')).toBe('Stop (Escape)');
  });

  it('go when the control is used, or disabled under the pointer, and show data-tip names too', () => {
    const stop = document.getElementById('stop') as HTMLButtonElement;
    over(stop);
    vi.advanceTimersByTime(600);
    stop.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    expect(tip().hidden).toBe(true);
    // A press before the tip showed keeps it from showing.
    out(stop, null);
    over(stop);
    vi.advanceTimersByTime(200);
    stop.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, key: 'Escape' }));
    vi.advanceTimersByTime(600);
    expect(tip().hidden).toBe(true);
    out(stop, null);
    over(stop);
    vi.advanceTimersByTime(600);
    expect(tip().hidden).toBe(false);
    stop.disabled = true;
    vi.advanceTimersByTime(200);
    expect(tip().hidden).toBe(true);
    const rail = document.getElementById('rail')!;
    over(rail);
    vi.advanceTimersByTime(600);
    expect(tip().textContent).toBe('Image editor');
  });
});
