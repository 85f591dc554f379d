// How the window's room is shared: the height of the run area and whether it and the inspector
// are folded, kept across restarts; and how a fit of the canvas leaves room for what lies over it.

export interface Layout {
  // The run area's height in pixels while it is unfolded.
  runHeight: number;
  // Folded, the run area keeps only its bar and its tabs.
  runFolded: boolean;
  inspectorFolded: boolean;
}

export const DEFAULT_LAYOUT: Layout = { runHeight: 210, runFolded: false, inspectorFolded: false };

// The run area never gets smaller than its bar, its tabs and a few lines of output, and never
// leaves the canvas less than this.
export const MIN_RUN_HEIGHT = 120;
export const MIN_CANVAS_HEIGHT = 160;
const TITLE_BAR = 34;

const LAYOUT_KEY = 'kestrova.layout';

export function clampRunHeight(height: number, windowHeight: number): number {
  const most = Math.max(MIN_RUN_HEIGHT, windowHeight - TITLE_BAR - MIN_CANVAS_HEIGHT);
  if (!Number.isFinite(height)) return Math.min(DEFAULT_LAYOUT.runHeight, most);
  return Math.round(Math.min(most, Math.max(MIN_RUN_HEIGHT, height)));
}

// The layout kept in the page's storage; anything unreadable gives the default for that part.
export function loadLayout(storage: Pick<Storage, 'getItem'>): Layout {
  let kept: unknown = null;
  try {
    kept = JSON.parse(storage.getItem(LAYOUT_KEY) ?? 'null');
  } catch {
    kept = null;
  }
  const k = (typeof kept === 'object' && kept !== null ? kept : {}) as Record<string, unknown>;
  return {
    runHeight: typeof k.runHeight === 'number' && Number.isFinite(k.runHeight) ? k.runHeight : DEFAULT_LAYOUT.runHeight,
    runFolded: k.runFolded === true,
    inspectorFolded: k.inspectorFolded === true,
  };
}

export function saveLayout(storage: Pick<Storage, 'setItem'>, layout: Layout): void {
  try {
    storage.setItem(LAYOUT_KEY, JSON.stringify(layout));
  } catch {
    // A full or refused storage only means the layout is not remembered.
  }
}

export interface Size {
  width: number;
  height: number;
}

type Px = `${number}px`;
export interface FitPadding {
  top: Px;
  right: Px;
  bottom: Px;
  left: Px;
}

// Room kept free at the edges, in pixels: the zoom buttons lie along the bottom left, the minimap
// (when shown) in the bottom right corner.
const EDGE = 24;
const CONTROLS_BAND = 48;
const MINIMAP_MARGIN = 15;

function px(p: { top: number; right: number; bottom: number; left: number }): FitPadding {
  return { top: `${p.top}px`, right: `${p.right}px`, bottom: `${p.bottom}px`, left: `${p.left}px` };
}

// The padding of a fit, so that no node ends under the minimap or the zoom buttons. With a
// minimap the flow gets either the band above it or the band left of it, whichever shows the
// flow larger.
export function fitPadding(canvas: Size, flow: Size, minimap: Size | null): FitPadding {
  const plain = { top: EDGE, right: EDGE, bottom: CONTROLS_BAND, left: EDGE };
  if (!minimap) return px(plain);
  const above = { ...plain, bottom: Math.max(CONTROLS_BAND, minimap.height + 2 * MINIMAP_MARGIN) };
  const beside = { ...plain, right: minimap.width + 2 * MINIMAP_MARGIN };
  const zoom = (p: typeof plain) =>
    Math.min((canvas.width - p.left - p.right) / Math.max(1, flow.width), (canvas.height - p.top - p.bottom) / Math.max(1, flow.height));
  return px(zoom(above) >= zoom(beside) ? above : beside);
}

// The minimap is shown only where it leaves the flow enough room.
export const MINIMAP_SIZE: Size = { width: 150, height: 100 };
export function showsMinimap(canvas: Size): boolean {
  return canvas.width >= 560 && canvas.height >= 300;
}

export interface View {
  x: number;
  y: number;
  zoom: number;
}

function sameView(a: View, b: View): boolean {
  return Math.abs(a.x - b.x) < 0.5 && Math.abs(a.y - b.y) < 0.5 && Math.abs(a.zoom - b.zoom) < 1e-3;
}

// What the canvas's view does when the canvas changes size (the run area or the inspector takes
// or gives room, the window is resized): a view that was fitted (`fitted` is the view the last fit
// gave, or the first view, and 'fitting' while a fit moves there) is fitted again ('refit'); any
// other one, chosen by panning or zooming, keeps its zoom and keeps what lay in the middle of the
// canvas in the middle. The canvas's first measure changes nothing. Null when nothing is to
// change.
export function followResize(before: Size, after: Size, view: View, fitted: View | 'fitting'): View | 'refit' | null {
  if (after.width <= 0 || after.height <= 0 || before.width <= 0 || before.height <= 0) return null;
  if (before.width === after.width && before.height === after.height) return null;
  if (fitted === 'fitting' || sameView(view, fitted)) return 'refit';
  return { x: view.x + (after.width - before.width) / 2, y: view.y + (after.height - before.height) / 2, zoom: view.zoom };
}

// Whether a fit should glide from the view `from` to the view `to` on a canvas of `canvas`: only
// when the flow is near, a few canvases away at most. Across a longer way the glide would pass
// through zooms far below the canvas's least; the view is then set at once.
export function glides(from: View, to: View, canvas: Size): boolean {
  const way = Math.hypot(from.x - to.x, from.y - to.y);
  const ratio = Math.max(from.zoom / to.zoom, to.zoom / from.zoom);
  return Number.isFinite(way) && way <= 3 * (canvas.width + canvas.height) && ratio <= 8;
}
