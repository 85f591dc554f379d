import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render } from '@testing-library/react';
import { useRef } from 'react';
import { minimapScale, useMinimapPan, viewAfterMinimapDrag } from './minimapPan';
import type { View } from '../shell/layout';

afterEach(cleanup);

describe('the minimap scale and a drag on it', () => {
  it.each<[string, { width: number; height: number }, { width: number; height: number }, number]>([
    ['the wider side of the picture sets the scale', { width: 1500, height: 500 }, { width: 150, height: 100 }, 10],
    ['the taller side of the picture sets the scale', { width: 300, height: 1000 }, { width: 150, height: 100 }, 10],
    ['a box with no size has none', { width: 300, height: 1000 }, { width: 0, height: 100 }, 0],
  ])('%s', (_name, picture, box, want) => {
    expect(minimapScale(picture, box)).toBe(want);
  });

  it('moves the view with the rectangle, at the zoom of the view', () => {
    expect(viewAfterMinimapDrag({ x: 100, y: 50, zoom: 0.5 }, 10, 12, -4)).toEqual({ x: 40, y: 70, zoom: 0.5 });
  });
});

// A canvas stand-in whose minimap picture grows with the distance of the view, as the real one
// does (it spans the nodes and the view).
function Canvas({ view }: { view: { current: View } }) {
  const root = useRef<HTMLDivElement>(null);
  useMinimapPan(root, {
    getViewport: () => view.current,
    setViewport: (v: View) => {
      view.current = v;
    },
  });
  return (
    <div ref={root}>
      <div className="react-flow__minimap">
        <svg viewBox="0 0 1500 1000" data-testid="map" />
      </div>
    </div>
  );
}

function pointer(type: string, target: EventTarget, x: number, y: number) {
  target.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, button: 0, clientX: x, clientY: y }));
}

describe('dragging on the minimap', () => {
  it('pans by the scale the picture had when the drag began, whatever it turns to meanwhile', () => {
    const view = { current: { x: 0, y: 0, zoom: 1 } as View };
    const { getByTestId } = render(<Canvas view={view} />);
    const map = getByTestId('map') as unknown as SVGSVGElement;
    map.getBoundingClientRect = () => ({ x: 0, y: 0, left: 0, top: 0, width: 150, height: 100, right: 150, bottom: 100, toJSON: () => ({}) }) as DOMRect;
    // Four short drags of 10 px to the right: 10 flow units a pixel, at zoom 1.
    for (let i = 0; i < 4; i++) {
      pointer('pointerdown', map, 50, 50);
      for (let x = 52; x <= 60; x += 2) pointer('pointermove', window, x, 50);
      pointer('pointerup', window, 60, 50);
      // The picture grows as the view goes away; the next drag reads it afresh.
      map.setAttribute('viewBox', `0 0 ${1500 * (i + 2)} ${1000 * (i + 2)}`);
    }
    // 100 + 200 + 300 + 400 flow units: each drag by its own start's scale, none compounding.
    expect(view.current).toEqual({ x: -1000, y: 0, zoom: 1 });
  });

  it('leaves moves after the release alone, and presses elsewhere', () => {
    const view = { current: { x: 5, y: 5, zoom: 2 } as View };
    const { getByTestId, container } = render(<Canvas view={view} />);
    const map = getByTestId('map') as unknown as SVGSVGElement;
    map.getBoundingClientRect = () => ({ x: 0, y: 0, left: 0, top: 0, width: 150, height: 100, right: 150, bottom: 100, toJSON: () => ({}) }) as DOMRect;
    pointer('pointerdown', container.firstChild!, 50, 50);
    pointer('pointermove', window, 80, 80);
    expect(view.current).toEqual({ x: 5, y: 5, zoom: 2 });
    pointer('pointerdown', map, 50, 50);
    pointer('pointermove', window, 51, 50);
    pointer('pointerup', window, 51, 50);
    pointer('pointermove', window, 90, 90);
    expect(view.current).toEqual({ x: 5 - 10 * 2, y: 5, zoom: 2 });
  });
});
