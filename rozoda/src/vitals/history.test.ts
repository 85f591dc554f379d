import { describe, expect, it } from 'vitest';
import type { MachineSample } from './api';
import { addPoint, formatBytes, linePath, pointOf, scaleTop, WINDOW_MS, type Point } from './history';

const sample = (over: Partial<MachineSample> = {}): MachineSample => ({
  os: { family: 'linux', name: 'Test OS', kernel: '6.1.0', arch: 'x86_64' },
  cpu: { name: 'CPU', cores: 4, threads: 8, machinePct: 50, appPct: 12.5 },
  memory: { total: 16, used: 8, app: 2 },
  temps: [
    { kind: 'cpu', label: 'k10temp Tctl', celsius: 61.5 },
    { kind: 'gpu', label: 'amdgpu edge', celsius: null },
  ],
  fans: [],
  gpu: { name: null, busyPct: 37, busyScope: 'machine', clockMhz: 1800, celsius: 55, memUsed: null, memTotal: null, source: 'amdgpu' },
  battery: null,
  ...over,
});

const at = (t: number, v: number | null = 1): Point => ({
  t,
  appCpu: v,
  machineCpu: v,
  memUsed: null,
  memApp: null,
  memTotal: null,
  gpuBusy: null,
  temps: {},
});

describe('pointOf', () => {
  it('takes the charted figures and leaves missing ones null', () => {
    expect(pointOf(sample(), 5)).toEqual({
      t: 5,
      appCpu: 12.5,
      machineCpu: 50,
      memUsed: 8,
      memApp: 2,
      memTotal: 16,
      gpuBusy: 37,
      temps: { cpu: 61.5 },
    });
    const first = pointOf(
      sample({ cpu: { name: null, cores: null, threads: 1, machinePct: null, appPct: null }, memory: null, gpu: null, temps: [] }),
      0,
    );
    expect(first).toMatchObject({ appCpu: null, machineCpu: null, memUsed: null, gpuBusy: null, temps: {} });
  });
});

describe('addPoint', () => {
  it('keeps only the last minutes', () => {
    let h: Point[] = [];
    for (let t = 0; t <= WINDOW_MS + 1000; t += 500) h = addPoint(h, at(t));
    expect(h[0].t).toBe(1000);
    expect(h[h.length - 1].t).toBe(WINDOW_MS + 1000);
  });
  it('restarts when time goes backwards', () => {
    const h = addPoint([at(100), at(200)], at(50));
    expect(h.map((p) => p.t)).toEqual([50]);
  });
});

describe('linePath', () => {
  const frame = { width: 100, height: 50, t0: 0, t1: 100, min: 0, max: 100 };
  it('maps time to x and value to y, breaking the line at gaps and clamping', () => {
    const pts = [at(0, 0), at(25, 50), at(50, null), at(75, 100), at(100, 250)];
    expect(linePath(pts, (p) => p.appCpu, frame)).toBe('M0 50L25 25M75 0L100 0');
  });
  it('draws nothing without values', () => {
    expect(linePath([at(0, null)], (p) => p.appCpu, frame)).toBe('');
  });
});

describe('scaleTop and formatBytes', () => {
  it('rounds the scale up to tens above the floor', () => {
    expect(scaleTop([null, 41, 87.5], 60)).toBe(90);
    expect(scaleTop([], 60)).toBe(60);
  });
  it('writes sizes in binary units', () => {
    expect(formatBytes(null)).toBe('–');
    expect(formatBytes(512)).toBe('512 B');
    expect(formatBytes(1536)).toBe('1.5 KiB');
    expect(formatBytes(16 * 1024 ** 3)).toBe('16.0 GiB');
  });
});
