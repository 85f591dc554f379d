// Dragging in the minimap moves the view's rectangle with the pointer. The minimap's picture
// spans the nodes and the view together, so its scale changes as the view moves; a scale read
// afresh at each move would grow with every step away and fling the view off (far beyond the
// nodes). The scale is read once, when the drag starts, and every move is measured from there.
import { useEffect, type RefObject } from 'react';
import type { View } from '../shell/layout';

export interface Size {
  width: number;
  height: number;
}

// Flow units per pixel of the minimap: its picture (the svg's viewBox) fitted into its box with
// the aspect kept.
export function minimapScale(viewBox: Size, box: Size): number {
  if (box.width <= 0 || box.height <= 0) return 0;
  return Math.max(viewBox.width / box.width, viewBox.height / box.height);
}

// The view once the minimap's rectangle has been dragged (dx, dy) minimap pixels from where it
// was when the view was `start`: what lies in the view moves with the rectangle, at the view's
// zoom.
export function viewAfterMinimapDrag(start: View, scale: number, dx: number, dy: number): View {
  return { x: start.x - dx * scale * start.zoom, y: start.y - dy * scale * start.zoom, zoom: start.zoom };
}

interface ViewControl {
  getViewport: () => View;
  setViewport: (v: View) => unknown;
}

// Pans the view of the canvas inside `root` by drags that start on its minimap.
export function useMinimapPan(root: RefObject<HTMLElement | null>, view: ViewControl): void {
  useEffect(() => {
    const el = root.current;
    if (!el) return;
    let stopDrag: (() => void) | null = null;
    const onDown = (e: PointerEvent) => {
      if (e.button !== 0 || !(e.target instanceof Element)) return;
      const svg = e.target.closest('.react-flow__minimap svg');
      if (!(svg instanceof SVGSVGElement)) return;
      const box = svg.getBoundingClientRect();
      const picture = svg.viewBox.baseVal;
      const scale = picture ? minimapScale({ width: picture.width, height: picture.height }, box) : 0;
      if (!(scale > 0) || !Number.isFinite(scale)) return;
      e.preventDefault();
      stopDrag?.();
      const start = view.getViewport();
      const from = { x: e.clientX, y: e.clientY };
      const onMove = (m: PointerEvent) => {
        view.setViewport(viewAfterMinimapDrag(start, scale, m.clientX - from.x, m.clientY - from.y));
      };
      const end = () => {
        window.removeEventListener('pointermove', onMove, true);
        window.removeEventListener('pointerup', end, true);
        window.removeEventListener('pointercancel', end, true);
        stopDrag = null;
      };
      window.addEventListener('pointermove', onMove, true);
      window.addEventListener('pointerup', end, true);
      window.addEventListener('pointercancel', end, true);
      stopDrag = end;
    };
    el.addEventListener('pointerdown', onDown, true);
    return () => {
      el.removeEventListener('pointerdown', onDown, true);
      stopDrag?.();
    };
  }, [root, view]);
}
