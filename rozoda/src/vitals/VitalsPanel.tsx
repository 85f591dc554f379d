// The machine vitals panel: live charts of the last minutes, polled while the panel is open and
// the window is visible; hiding either stops polling and releases the desktop's sampler.
import { useEffect, useMemo, useRef, useState } from 'react';
import { inDesktop } from '../desktop';
import { RailPanel } from '../shell/PanelRail';
import { machineSample, machineStop, type MachineSample } from './api';
import { addPoint, formatBytes, linePath, pointOf, scaleTop, TEMP_KINDS, WINDOW_MS, type Point, type TempKind } from './history';
import { VitalsPoller } from './poller';

const W = 320;
const H = 72;

interface Series {
  name: string;
  color: string;
  value: (p: Point) => number | null;
  current: string;
}

function Chart({ title, points, series, max, unit }: { title: string; points: Point[]; series: Series[]; max: number; unit: string }) {
  const t1 = points.length ? points[points.length - 1].t : 0;
  const frame = { width: W, height: H, t0: t1 - WINDOW_MS, t1, min: 0, max };
  return (
    <figure className="vchart" aria-label={title}>
      <figcaption>
        <span className="vchart-title">{title}</span>
        {series.map((s) => (
          <span key={s.name} className="vchart-legend" style={{ color: s.color }} data-testid={`vital-${title}-${s.name}`}>
            {s.name} {s.current}
          </span>
        ))}
      </figcaption>
      <svg viewBox={`0 0 ${W} ${H}`} preserveAspectRatio="none" role="img" aria-label={`${title} over the last ${WINDOW_MS / 60_000} minutes`}>
        <line className="vchart-grid" x1={0} x2={W} y1={H / 2} y2={H / 2} />
        {series.map((s) => (
          <path key={s.name} d={linePath(points, s.value, frame)} stroke={s.color} fill="none" strokeWidth={1.5} vectorEffect="non-scaling-stroke" />
        ))}
      </svg>
      <div className="vchart-scale">
        <span>
          {max}
          {unit}
        </span>
        <span>{WINDOW_MS / 60_000} min</span>
      </div>
    </figure>
  );
}

const pct = (v: number | null | undefined) => (typeof v === 'number' && Number.isFinite(v) ? `${v.toFixed(v < 10 ? 1 : 0)}%` : '–');
const deg = (v: number | null | undefined) => (typeof v === 'number' && Number.isFinite(v) ? `${Math.round(v)}°C` : '–');
const share = (part: number | null, whole: number | null) => (part !== null && whole ? (part / whole) * 100 : null);

const TEMP_COLORS: Record<TempKind, string> = {
  cpu: 'var(--accent)',
  gpu: 'var(--pipe)',
  disk: 'var(--llm)',
  wifi: 'var(--good)',
  battery: 'var(--warn)',
  board: 'var(--muted)',
};

// Polls while `active`; stopping releases the sampler.
export function useVitals(active: boolean) {
  const [points, setPoints] = useState<Point[]>([]);
  const [latest, setLatest] = useState<MachineSample | null>(null);
  const [error, setError] = useState<string | null>(null);
  const poller = useRef<VitalsPoller | null>(null);
  if (!poller.current) {
    poller.current = new VitalsPoller(
      {
        sample: machineSample,
        stop: machineStop,
        setTimer: (fn, ms) => window.setTimeout(fn, ms),
        clearTimer: (h) => window.clearTimeout(h as number),
        now: () => Date.now(),
      },
      {
        onSample: (s, t) => {
          setLatest(s);
          setError(null);
          setPoints((h) => addPoint(h, pointOf(s, t)));
        },
        onError: setError,
      },
    );
  }
  useEffect(() => {
    const p = poller.current!;
    if (active) p.start();
    else p.stop();
  }, [active]);
  useEffect(() => () => poller.current!.stop(), []);
  return { points, latest, error };
}

function usePageVisible(): boolean {
  const [visible, setVisible] = useState(() => document.visibilityState !== 'hidden');
  useEffect(() => {
    const on = () => setVisible(document.visibilityState !== 'hidden');
    document.addEventListener('visibilitychange', on);
    return () => document.removeEventListener('visibilitychange', on);
  }, []);
  return visible;
}

export function VitalsPanel({ onClose }: { onClose: () => void }) {
  const visible = usePageVisible();
  const desktop = inDesktop();
  const { points, latest, error } = useVitals(visible && desktop);
  const last = points[points.length - 1];
  const kinds = useMemo(() => TEMP_KINDS.filter((k) => points.some((p) => p.temps[k] !== undefined)), [points]);
  const tempTop = scaleTop(
    points.flatMap((p) => kinds.map((k) => p.temps[k] ?? null)),
    60,
  );
  const gpu = latest?.gpu ?? null;

  return (
    <RailPanel className="vitals" title="Machine vitals" onClose={onClose}>
      {!desktop && <p className="muted">Machine vitals need the desktop app.</p>}
      {error && (
        <p className="error-text" role="alert">
          {error}
        </p>
      )}
      {latest && (
        <p className="vitals-about muted">
          {[latest.os.name, latest.os.kernel && `kernel ${latest.os.kernel}`, latest.cpu.name, `${latest.cpu.cores ?? '?'} cores · ${latest.cpu.threads} threads`]
            .filter(Boolean)
            .join(' · ')}
        </p>
      )}
      {desktop && !latest && !error && <p className="muted">Taking the first sample…</p>}
      {latest && (
        <>
          <Chart
            title="CPU"
            points={points}
            max={100}
            unit="%"
            series={[
              { name: 'Rozoda', color: 'var(--accent)', value: (p) => p.appCpu, current: pct(last?.appCpu) },
              { name: 'Machine', color: 'var(--llm)', value: (p) => p.machineCpu, current: pct(last?.machineCpu) },
            ]}
          />
          <Chart
            title="Memory"
            points={points}
            max={100}
            unit="%"
            series={[
              {
                name: 'Rozoda',
                color: 'var(--accent)',
                value: (p) => share(p.memApp, p.memTotal),
                current: formatBytes(last?.memApp ?? null),
              },
              {
                name: 'Machine',
                color: 'var(--llm)',
                value: (p) => share(p.memUsed, p.memTotal),
                current: `${formatBytes(last?.memUsed ?? null)} of ${formatBytes(last?.memTotal ?? null)}`,
              },
            ]}
          />
          {gpu ? (
            <Chart
              title="GPU"
              points={points}
              max={100}
              unit="%"
              series={[
                {
                  name: gpu.busyScope === 'rozoda' ? 'Rozoda' : 'Whole GPU',
                  color: 'var(--pipe)',
                  value: (p) => p.gpuBusy,
                  current: [pct(gpu.busyPct), gpu.clockMhz !== null ? `${gpu.clockMhz} MHz` : null, gpu.celsius !== null ? deg(gpu.celsius) : null]
                    .filter(Boolean)
                    .join(' · '),
                },
              ]}
            />
          ) : (
            <p className="muted">No GPU figures on this machine.</p>
          )}
          {gpu && (gpu.name || gpu.memTotal !== null) && (
            <p className="muted vitals-line">
              {[gpu.name, gpu.memTotal !== null && `${formatBytes(gpu.memUsed)} of ${formatBytes(gpu.memTotal)}`, gpu.source && `from ${gpu.source}`]
                .filter(Boolean)
                .join(' · ')}
            </p>
          )}
          {kinds.length > 0 ? (
            <Chart
              title="Temperatures"
              points={points}
              max={tempTop}
              unit="°C"
              series={kinds.map((k) => ({
                name: k,
                color: TEMP_COLORS[k],
                value: (p: Point) => p.temps[k] ?? null,
                current: deg(last?.temps[k]),
              }))}
            />
          ) : (
            <p className="muted">No temperature sensors found.</p>
          )}
          {latest.fans.length > 0 && (
            <p className="vitals-line" data-testid="vital-fans">
              Fans: {latest.fans.map((f) => `${f.label} ${f.rpm ?? '–'} rpm`).join(' · ')}
            </p>
          )}
          {latest.battery && (
            <p className="vitals-line" data-testid="vital-battery">
              Battery: {pct(latest.battery.percent)} · {latest.battery.state}
              {latest.battery.minutesLeft !== null && ` · ${Math.floor(latest.battery.minutesLeft / 60)} h ${latest.battery.minutesLeft % 60} min left`}
            </p>
          )}
        </>
      )}
    </RailPanel>
  );
}
