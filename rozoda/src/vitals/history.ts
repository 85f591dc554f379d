// The vitals over the last minutes: one point per answered sample, and the lines drawn from them.
import type { MachineSample } from './api';

export const WINDOW_MS = 5 * 60_000;

export const TEMP_KINDS = ['cpu', 'gpu', 'disk', 'wifi', 'battery', 'board'] as const;
export type TempKind = (typeof TEMP_KINDS)[number];

export interface Point {
  t: number;
  appCpu: number | null;
  machineCpu: number | null;
  memUsed: number | null;
  memApp: number | null;
  memTotal: number | null;
  gpuBusy: number | null;
  temps: Partial<Record<TempKind, number>>;
}

const finite = (v: number | null | undefined): number | null =>
  typeof v === 'number' && Number.isFinite(v) ? v : null;

export function pointOf(sample: MachineSample, t: number): Point {
  const temps: Partial<Record<TempKind, number>> = {};
  for (const r of sample.temps) {
    const c = finite(r.celsius);
    if (c !== null && (TEMP_KINDS as readonly string[]).includes(r.kind)) temps[r.kind] = c;
  }
  return {
    t,
    appCpu: finite(sample.cpu.appPct),
    machineCpu: finite(sample.cpu.machinePct),
    memUsed: finite(sample.memory?.used),
    memApp: finite(sample.memory?.app),
    memTotal: finite(sample.memory?.total),
    gpuBusy: finite(sample.gpu?.busyPct),
    temps,
  };
}

// The history with `p` added and every point older than the window before `p` dropped. Points
// that arrive out of order (a clock step) restart the history rather than draw backwards.
export function addPoint(history: readonly Point[], p: Point, windowMs = WINDOW_MS): Point[] {
  const last = history[history.length - 1];
  if (last && p.t < last.t) return [p];
  const from = p.t - windowMs;
  let i = 0;
  while (i < history.length && history[i].t < from) i++;
  return [...history.slice(i), p];
}

export interface Frame {
  width: number;
  height: number;
  t0: number;
  t1: number;
  min: number;
  max: number;
}

const round = (v: number) => Math.round(v * 10) / 10;

// An SVG path through the points that have a value; a missing value breaks the line.
export function linePath(points: readonly Point[], value: (p: Point) => number | null, f: Frame): string {
  const span = f.t1 - f.t0 || 1;
  const range = f.max - f.min || 1;
  let out = '';
  let pen = false;
  for (const p of points) {
    const v = value(p);
    if (v === null) {
      pen = false;
      continue;
    }
    const clamped = Math.min(Math.max(v, f.min), f.max);
    const x = round(((p.t - f.t0) / span) * f.width);
    const y = round(f.height - ((clamped - f.min) / range) * f.height);
    out += `${pen ? 'L' : 'M'}${x} ${y}`;
    pen = true;
  }
  return out;
}

// The top of a chart's scale: the next step of 10 above the highest value, at least `floor`.
export function scaleTop(values: readonly (number | null)[], floor: number): number {
  let top = floor;
  for (const v of values) if (v !== null && v > top) top = v;
  return Math.ceil(top / 10) * 10;
}

export function formatBytes(n: number | null): string {
  if (n === null) return '–';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let v = n;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v >= 100 || u === 0 ? Math.round(v) : v.toFixed(1)} ${units[u]}`;
}
