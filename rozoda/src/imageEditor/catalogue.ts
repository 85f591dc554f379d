// The eight filters of the desktop's pixel engine as the page shows them: labels, menu groups,
// descriptions and controls, in the engine's order. The JSON is the engine's own catalogue (a
// desktop test compares the two), so the texts and ranges here never drift from what it accepts.
import catalogue from './catalogue.json';

export interface ControlSpec {
  key: string;
  label: string;
  unit: string;
  description: string;
  min: number;
  max: number;
  step: number;
  defaultValue: number;
  scalesWithPicture: boolean;
  logCurve: boolean;
}

export interface FilterSpec {
  id: string;
  label: string;
  group: string;
  description: string;
  controls: ControlSpec[];
}

export const FILTERS: readonly FilterSpec[] = catalogue;

export type Values = Record<string, number>;

// The groups in the order their first filter appears, each with its filters in catalogue order.
export function filterGroups(filters: readonly FilterSpec[] = FILTERS): { group: string; filters: FilterSpec[] }[] {
  const out: { group: string; filters: FilterSpec[] }[] = [];
  for (const f of filters) {
    const g = out.find((x) => x.group === f.group);
    if (g) g.filters.push(f);
    else out.push({ group: f.group, filters: [f] });
  }
  return out;
}

export function findFilter(id: string): FilterSpec | undefined {
  return FILTERS.find((f) => f.id === id);
}

export function defaults(filter: FilterSpec): Values {
  return Object.fromEntries(filter.controls.map((c) => [c.key, c.defaultValue]));
}

// Sliders run over this many positions; a log-curve control spends them evenly on ratios, so a
// radius of 0.1 to 250 gives as much travel to 1–3 as to 100–250.
export const SLIDER_POSITIONS = 1000;

function decimals(step: number): number {
  const text = String(step);
  const dot = text.indexOf('.');
  return dot < 0 ? 0 : text.length - dot - 1;
}

// The value on the control's step grid (counted from its minimum), inside its range.
export function snap(c: ControlSpec, value: number): number {
  const clamped = Math.min(c.max, Math.max(c.min, value));
  const stepped = c.min + Math.round((clamped - c.min) / c.step) * c.step;
  return Number(Math.min(c.max, Math.max(c.min, stepped)).toFixed(decimals(c.step)));
}

export function positionOf(c: ControlSpec, value: number): number {
  const v = Math.min(c.max, Math.max(c.min, value));
  const t = c.logCurve && c.min > 0 ? Math.log(v / c.min) / Math.log(c.max / c.min) : (v - c.min) / (c.max - c.min);
  return Math.round(t * SLIDER_POSITIONS);
}

export function valueAt(c: ControlSpec, position: number): number {
  const t = Math.min(1, Math.max(0, position / SLIDER_POSITIONS));
  const v = c.logCurve && c.min > 0 ? c.min * Math.pow(c.max / c.min, t) : c.min + t * (c.max - c.min);
  return snap(c, v);
}

// "12.5 px", "40%", "135°": the value with the step's decimals and the unit exactly as given.
export function formatValue(c: ControlSpec, value: number): string {
  return `${value.toFixed(decimals(c.step))}${c.unit}`;
}
