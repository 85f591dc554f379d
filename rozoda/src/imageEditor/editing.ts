// The image editor's logic apart from drawing: the session over a held picture (previews on a
// proxy, applying at full size, healing, undo), the queue that keeps previews live while a
// control moves, and the heal brush's cover, source and compositing.
import { pixelsFilter, pixelsHeal, pixelsHold, pixelsRelease, type Picture } from './api';
import type { Values } from './catalogue';

// Previews run on a copy whose longer side is at most this; larger pictures are filtered in full
// only when a filter is applied.
export const PREVIEW_EDGE = 1024;

// The proxy edge for a picture's previews; none when the picture is already that small.
export function previewEdge(width: number, height: number, edge = PREVIEW_EDGE): number | undefined {
  return Math.max(width, height) > edge ? edge : undefined;
}

// Runs one request at a time. A request made while one runs waits, and a newer one replaces it,
// so a moving slider always ends on its last value without a backlog of stale previews.
export class LatestQueue<T, R> {
  private busy = false;
  private pending: { req: T } | null = null;
  private epoch = 0;

  constructor(
    private readonly run: (req: T) => Promise<R>,
    private readonly show: (result: R, req: T) => void,
    private readonly fail: (error: unknown) => void,
  ) {}

  request(req: T): void {
    if (this.busy) {
      this.pending = { req };
      return;
    }
    void this.start(req);
  }

  // Forgets the waiting request and ignores the answer of the running one.
  cancel(): void {
    this.pending = null;
    this.epoch += 1;
  }

  get idle(): boolean {
    return !this.busy && this.pending === null;
  }

  private async start(req: T): Promise<void> {
    this.busy = true;
    const epoch = this.epoch;
    try {
      const result = await this.run(req);
      if (epoch === this.epoch) this.show(result, req);
    } catch (e) {
      if (epoch === this.epoch) this.fail(e);
    } finally {
      this.busy = false;
      const next = this.pending;
      this.pending = null;
      if (next) void this.start(next.req);
    }
  }
}

export const UNDO_DEPTH = 20;

// The pictures before each change, newest last; the oldest drop out past the depth.
export class History {
  private readonly steps: Picture[] = [];
  constructor(private readonly depth = UNDO_DEPTH) {}
  push(p: Picture): void {
    this.steps.push(p);
    if (this.steps.length > this.depth) this.steps.shift();
  }
  pop(): Picture | undefined {
    return this.steps.pop();
  }
  get size(): number {
    return this.steps.length;
  }
  clear(): void {
    this.steps.length = 0;
  }
}

export function copyPicture(p: Picture): Picture {
  return { width: p.width, height: p.height, data: new Uint8ClampedArray(p.data) };
}

// Stamps one round dab of the brush into the cover: full inside 70 % of the radius, fading to 0
// at the rim; a pixel keeps the strongest dab that touched it.
export function stampCover(cover: Uint8Array, width: number, height: number, cx: number, cy: number, radius: number): void {
  const r = Math.max(0.5, radius);
  const x0 = Math.max(0, Math.floor(cx - r));
  const x1 = Math.min(width - 1, Math.ceil(cx + r));
  const y0 = Math.max(0, Math.floor(cy - r));
  const y1 = Math.min(height - 1, Math.ceil(cy + r));
  const core = r * 0.7;
  for (let y = y0; y <= y1; y++) {
    for (let x = x0; x <= x1; x++) {
      const d = Math.hypot(x + 0.5 - cx, y + 0.5 - cy);
      if (d >= r) continue;
      const v = d <= core ? 255 : Math.round((255 * (r - d)) / (r - core));
      const i = y * width + x;
      if (v > cover[i]) cover[i] = v;
    }
  }
}

// Dabs along a stroke segment, close enough that the stroke has no gaps.
export function strokeCover(
  cover: Uint8Array,
  width: number,
  height: number,
  from: { x: number; y: number },
  to: { x: number; y: number },
  radius: number,
): void {
  const spacing = Math.max(1, radius / 4);
  const steps = Math.max(1, Math.ceil(Math.hypot(to.x - from.x, to.y - from.y) / spacing));
  for (let s = 0; s <= steps; s++) {
    stampCover(cover, width, height, from.x + ((to.x - from.x) * s) / steps, from.y + ((to.y - from.y) * s) / steps, radius);
  }
}

// The picture moved so that pixel (x, y) shows what lies at (x + dx, y + dy); beyond the edge
// the nearest edge pixel repeats.
export function shiftedPicture(p: Picture, dx: number, dy: number): Picture {
  const out = new Uint8ClampedArray(p.data.length);
  for (let y = 0; y < p.height; y++) {
    const sy = Math.min(p.height - 1, Math.max(0, y + dy));
    for (let x = 0; x < p.width; x++) {
      const sx = Math.min(p.width - 1, Math.max(0, x + dx));
      const s = (sy * p.width + sx) * 4;
      const d = (y * p.width + x) * 4;
      out[d] = p.data[s];
      out[d + 1] = p.data[s + 1];
      out[d + 2] = p.data[s + 2];
      out[d + 3] = p.data[s + 3];
    }
  }
  return { width: p.width, height: p.height, data: out };
}

// The healed layer laid over the picture by its alpha (the cover); the picture's own alpha stays.
export function composite(base: Picture, layer: Uint8ClampedArray): Picture {
  const out = new Uint8ClampedArray(base.data);
  for (let i = 0; i < out.length; i += 4) {
    const a = layer[i + 3];
    if (a === 0) continue;
    for (let c = 0; c < 3; c++) out[i + c] = Math.round((layer[i + c] * a + base.data[i + c] * (255 - a)) / 255);
  }
  return { width: base.width, height: base.height, data: out };
}

export interface PreviewRequest {
  filter: string;
  values: Values;
}

// One picture held by the desktop. Every change makes a new picture, which is held anew (the old
// handle released); undo holds the picture from before.
export class EditorSession {
  picture: Picture;
  handle: number | null = null;
  readonly history = new History();

  private constructor(picture: Picture) {
    this.picture = picture;
  }

  static async open(picture: Picture): Promise<EditorSession> {
    const s = new EditorSession(picture);
    s.handle = (await pixelsHold(picture)).handle;
    return s;
  }

  get area() {
    return { x: 0, y: 0, w: this.picture.width, h: this.picture.height };
  }

  // The whole picture filtered on its proxy (full size when the picture is small).
  preview(req: PreviewRequest): Promise<Picture> {
    return this.withHandle((h) =>
      pixelsFilter(h, req.filter, req.values, this.area, previewEdge(this.picture.width, this.picture.height)),
    );
  }

  // The filter at full size becomes the picture.
  async apply(req: PreviewRequest): Promise<void> {
    const result = await this.withHandle((h) => pixelsFilter(h, req.filter, req.values, this.area));
    await this.replace(result);
  }

  // Heals under the cover from the picture shifted by (dx, dy).
  async heal(cover: Uint8Array, dx: number, dy: number): Promise<void> {
    const layer = await pixelsHeal(this.picture, shiftedPicture(this.picture, dx, dy), cover);
    await this.replace(composite(this.picture, layer));
  }

  get canUndo(): boolean {
    return this.history.size > 0;
  }

  async undo(): Promise<void> {
    const before = this.history.pop();
    if (!before) return;
    await this.hold(before);
  }

  async close(): Promise<void> {
    const h = this.handle;
    this.handle = null;
    if (h !== null) await pixelsRelease(h).catch(() => false);
  }

  private async replace(next: Picture): Promise<void> {
    this.history.push(this.picture);
    await this.hold(next);
  }

  private async hold(next: Picture): Promise<void> {
    const old = this.handle;
    this.picture = next;
    this.handle = (await pixelsHold(next)).handle;
    if (old !== null) await pixelsRelease(old).catch(() => false);
  }

  // A picture evicted by other holds is held again once, then the call is repeated.
  private async withHandle<T>(call: (handle: number) => Promise<T>): Promise<T> {
    if (this.handle === null) this.handle = (await pixelsHold(this.picture)).handle;
    try {
      return await call(this.handle);
    } catch (e) {
      if (typeof e !== 'string' || !e.startsWith('no picture is held under')) throw e;
      this.handle = (await pixelsHold(this.picture)).handle;
      return call(this.handle);
    }
  }
}
