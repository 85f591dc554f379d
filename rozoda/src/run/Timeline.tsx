// One lane per agent and per pipeline, a bar per model call and per tool call, on one time axis:
// where the time went and what ran side by side.
import { formatDuration, type RunState } from './reducer';

function pct(t: number, span: number): string {
  return `${Math.max(0, Math.min(100, (t / span) * 100)).toFixed(3)}%`;
}

function ticks(span: number): number[] {
  const steps = [50, 100, 250, 500, 1000, 2000, 5000, 10_000, 30_000, 60_000, 120_000, 300_000];
  const step = steps.find((s) => span / s <= 8) ?? 600_000;
  const out: number[] = [];
  for (let t = 0; t <= span; t += step) out.push(t);
  return out;
}

export function Timeline({ run, now }: { run: RunState; now: number }) {
  if (run.lanes.length === 0) return <p className="muted">The timeline fills in while a run goes.</p>;
  const end = run.endedAt ?? Math.max(now, run.lastAt);
  const span = Math.max(end, 1);
  const w = (a: number, b: number) => `${Math.max(0.25, ((b - a) / span) * 100).toFixed(3)}%`;
  return (
    <div className="timeline" data-testid="timeline">
      <div className="tl-row tl-axis">
        <div className="tl-label" />
        <svg className="tl-lane" height="16" role="presentation">
          {ticks(span).map((t) => (
            <g key={t}>
              <line x1={pct(t, span)} x2={pct(t, span)} y1="10" y2="16" className="tl-tick" />
              <text x={pct(t, span)} y="9" className="tl-ticktext">
                {formatDuration(t)}
              </text>
            </g>
          ))}
        </svg>
      </div>
      {run.lanes.map(({ kind, id }) => {
        if (kind === 'pipeline') {
          const p = run.pipelines[id];
          const stop = p.endedAt ?? end;
          return (
            <div className="tl-row" key={`p-${id}`}>
              <div className="tl-label" title={p.kind}>
                ▸ {p.name}
                {p.iteration !== undefined ? ` · round ${p.iteration + 1}/${p.maxIterations}` : ''}
              </div>
              <svg className="tl-lane" height="18">
                <rect x={pct(p.startedAt, span)} width={w(p.startedAt, stop)} y="5" height="8" rx="2" className={`tl-pipe tl-${p.status}`}>
                  <title>{`${p.name}: ${formatDuration(stop - p.startedAt)}`}</title>
                </rect>
              </svg>
            </div>
          );
        }
        const a = run.agents[id];
        const stop = a.endedAt ?? end;
        return (
          <div className="tl-row" key={`a-${id}`}>
            <div className="tl-label">{a.name}</div>
            <svg className="tl-lane" height="18">
              <rect x={pct(a.startedAt, span)} width={w(a.startedAt, stop)} y="2" height="14" rx="2" className={`tl-agent tl-${a.status}`} />
              {a.llmCalls.map((c, i) => (
                <rect key={`l${i}`} x={pct(c.startedAt, span)} width={w(c.startedAt, c.endedAt ?? end)} y="4" height="10" rx="2" className="tl-llm">
                  <title>{`model call ${c.step}: ${formatDuration((c.endedAt ?? end) - c.startedAt)}`}</title>
                </rect>
              ))}
              {a.tools.map((t) => (
                <rect key={`t${t.seq}`} x={pct(t.startedAt, span)} width={w(t.startedAt, t.endedAt ?? end)} y="4" height="10" rx="2" className={t.success === false && t.endedAt !== undefined ? 'tl-tool tl-failed' : 'tl-tool'}>
                  <title>{`${t.tool}: ${formatDuration((t.endedAt ?? end) - t.startedAt)}`}</title>
                </rect>
              ))}
            </svg>
          </div>
        );
      })}
      <div className="tl-legend muted small">
        <span className="key tl-llm" /> model call <span className="key tl-tool" /> tool call <span className="key tl-pipe" /> pipeline
      </div>
    </div>
  );
}
