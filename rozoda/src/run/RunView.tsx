// The live run view: what every agent streamed, its tool calls, usage, and a picture of the run
// over time. Everything from models, tools and the desktop is shown as plain text.
import { memo, useState } from 'react';
import {
  formatDuration,
  formatTokens,
  type AgentView,
  type RunState,
  type ToolCallView,
  type UsageSum,
} from './reducer';
import { Timeline } from './Timeline';
import type { ServerLogLine } from '../shell/hooks';
import {
  bindingAdvice,
  CUSTOM_MODELS_EXAMPLE,
  inPageWords,
  isBindingFailure,
  PROVIDERS_EXAMPLE,
  serverError,
  type BindingAdvice,
  type ModelSources,
} from '../models';
import { LinkedText, SaveToDownloads } from '../shell/handoffs';
import type { ModelPicks } from '../flow/check';

export const CUT_AT = 2000;

// Streamed text grows at its end only. It is laid out in blocks of about a kilobyte, cut after a
// line end (else after a space), so each new piece of text lays out only the last block instead of
// everything the agent has said so far.
const BLOCK = 1024;
export function textBlocks(text: string): string[] {
  const out: string[] = [];
  let start = 0;
  while (text.length - start > BLOCK) {
    const window = text.slice(start, start + BLOCK);
    const nl = window.lastIndexOf('\n');
    const sp = window.lastIndexOf(' ');
    const cut = nl > BLOCK / 2 ? nl + 1 : sp > BLOCK / 2 ? sp + 1 : BLOCK;
    out.push(text.slice(start, start + cut));
    start += cut;
  }
  out.push(text.slice(start));
  return out;
}

function StreamText({ text, className }: { text: string; className: string }) {
  return (
    <div className={className} data-testid="stream-text">
      {textBlocks(text).map((p, i) => (
        <div key={i} className="stream-block">
          <LinkedText text={p} />
        </div>
      ))}
    </div>
  );
}

export function CutText({ text, className }: { text: string; className?: string }) {
  const [all, setAll] = useState(false);
  if (text.length <= CUT_AT || all)
    return (
      <pre className={className}>
        <LinkedText text={text} />
      </pre>
    );
  return (
    <div>
      <pre className={className}>
        <LinkedText text={text.slice(0, CUT_AT)} />…
      </pre>
      <button type="button" className="link" onClick={() => setAll(true)}>
        Show all ({text.length.toLocaleString()} characters)
      </button>
    </div>
  );
}

function prettyArgs(args: string): string {
  try {
    return JSON.stringify(JSON.parse(args), null, 2);
  } catch {
    return args;
  }
}

function sizeText(n: number): string {
  return n >= 1024 ? `${(n / 1024).toFixed(1)} KB` : `${n} B`;
}

export function ToolCallItem({ call, agent }: { call: ToolCallView; agent?: string }) {
  const state = call.endedAt === undefined ? 'running' : call.success ? 'ok' : 'failed';
  return (
    <details className={`toolcall toolcall-${state}`} data-testid="tool-call">
      <summary>
        <span className="tool-icon" aria-hidden="true">
          ⚙
        </span>{' '}
        {agent && <span className="muted">{agent} · </span>}
        <strong>{call.tool}</strong> <code className="args-inline">{call.args.length > 80 ? call.args.slice(0, 80) + '…' : call.args}</code>
        {' → '}
        {state === 'running' ? (
          <span className="muted">running…</span>
        ) : (
          <span className={state === 'failed' ? 'bad' : undefined}>
            {state === 'failed' ? 'failed · ' : ''}
            {sizeText(new TextEncoder().encode(call.result ?? '').length)} · {formatDuration(call.durationMs ?? 0)}
          </span>
        )}
      </summary>
      <div className="toolcall-body">
        <div className="muted small">Arguments</div>
        <CutText text={prettyArgs(call.args)} className="mono" />
        {call.result !== undefined && (
          <>
            <div className="muted small">
              Result <SaveToDownloads filename={`${call.tool}-result.txt`} text={call.result} />
            </div>
            <CutText text={call.result} className="mono" />
          </>
        )}
      </div>
    </details>
  );
}

// An error as the page words it: a model server's refusal as its status and message (the raw
// answer one click away), anything else as the desktop's text.
export function ErrorText({ text, testId }: { text: string; testId?: string }) {
  const shown = inPageWords(text);
  const server = serverError(shown);
  if (!server)
    return (
      <pre className="error-text" role="alert" data-testid={testId}>
        {shown}
      </pre>
    );
  return (
    <div className="error-text" role="alert" data-testid={testId}>
      <div data-testid="error-headline">{server.headline}</div>
      <details className="raw-answer">
        <summary>The server's whole answer</summary>
        <pre className="mono">{server.raw}</pre>
      </details>
    </div>
  );
}

// The tokens and cost the server reported; nothing before it reports any.
function usageText(u: UsageSum): string {
  if (u.total === 0 && u.cost === null) return '';
  return `${formatTokens(u.total)} tok${u.cost !== null ? ` · $${u.cost.toFixed(4)}` : ''}`;
}

const STATUS_WORD: Record<string, string> = {
  running: 'Running',
  done: 'Completed',
  failed: 'Failed',
  abandoned: 'Abandoned',
  stopped: 'Stopped',
  waiting: 'Waiting',
};

export const AgentCard = memo(function AgentCard({ agent }: { agent: AgentView }) {
  return (
    <section className={`agent-card agent-${agent.status}`} data-testid="agent-card" data-agent={agent.name}>
      <header>
        <strong>{agent.name}</strong>
        <span className="muted small">{agent.modelId || agent.provider}</span>
        <span className="spacer" />
        <span className={`badge badge-${agent.status}`}>
          {agent.status === 'done' ? '✓ ' : agent.status === 'failed' ? '✕ ' : ''}
          {STATUS_WORD[agent.status]}
        </span>
        {agent.durationMs !== undefined && <span className="muted small">{formatDuration(agent.durationMs)}</span>}
        {usageText(agent.usage) !== '' && <span className="muted small">{usageText(agent.usage)}</span>}
      </header>
      <div className="agent-body">
        {agent.segments.map((s, i) =>
          s.kind === 'tool' ? (
            <ToolCallItem key={`t${s.seq}`} call={agent.tools[s.seq]} />
          ) : s.kind === 'reasoning' ? (
            <details key={i} className="reasoning">
              <summary>Reasoning ({s.text.length.toLocaleString()} characters)</summary>
              <pre className="stream">{s.text}</pre>
            </details>
          ) : (
            <StreamText key={i} text={s.text} className={s.kind === 'system' ? 'stream system' : 'stream'} />
          ),
        )}
        {agent.error && <ErrorText text={agent.error} />}
      </div>
    </section>
  );
});

function BindingHelp({ advice }: { advice: BindingAdvice | null }) {
  return (
    <div className="binding-help" data-testid="binding-help">
      {advice && (
        <p className="advice" data-testid="binding-advice">
          <strong>{advice.headline}</strong>
        </p>
      )}
      <p>
        Models come from two files in your Kestrova folder, which this program only reads:{' '}
        <code>~/.kestrova/USER/providers.json</code> (a provider per entry; a model pick is the provider's{' '}
        <code>kind</code>, a colon and the model id, for example <code>local:qwen2.5-coder-7b-instruct</code>) and{' '}
        <code>~/.kestrova/USER/custom-models.json</code> (a model per entry, picked by its <code>id</code>). Any
        OpenAI-compatible server works, a local one too.
      </p>
      <div className="examples">
        <div>
          <div className="muted small">providers.json</div>
          <pre className="mono">{advice?.file === 'providers.json' && advice.example ? advice.example : PROVIDERS_EXAMPLE}</pre>
        </div>
        <div>
          <div className="muted small">custom-models.json (optional)</div>
          <pre className="mono">{advice?.file === 'custom-models.json' && advice.example ? advice.example : CUSTOM_MODELS_EXAMPLE}</pre>
        </div>
      </div>
    </div>
  );
}

// `past`: the cause of a refusal has been mended since; it is said as what happened last time.
export function RunSummary({ run, now, past = false }: { run: RunState; now: number; past?: boolean }) {
  if (run.phase === 'idle') return <span className="muted">Not run yet.</span>;
  if (run.startError !== null)
    return past ? (
      <span className="muted" data-testid="start-past">
        The last run did not start.
      </span>
    ) : (
      <span className="bad">The run did not start.</span>
    );
  if (run.phase === 'starting') return <span>Starting…</span>;
  const elapsed = run.endedAt ?? now;
  if (run.phase === 'running') return <span data-testid="run-phase">Running · {formatDuration(elapsed)}</span>;
  if (run.phase === 'stopping')
    return (
      <span data-testid="run-phase">
        Stopping… (asked at {formatDuration(run.stopRequestedAt ?? 0)})
      </span>
    );
  const word =
    run.result?.status === 'Completed'
      ? 'Completed'
      : run.stopRequestedAt !== null
        ? 'Stopped'
        : run.error !== null
          ? 'Failed'
          : (run.result?.status ?? 'Ended');
  return (
    <span data-testid="run-phase">
      {word === 'Completed' ? '✓ ' : word === 'Stopped' ? '■ ' : '✕ '}
      {word} · ended at {formatDuration(run.endedAt ?? 0)}
      {run.stopRequestedAt !== null ? ` (stop asked at ${formatDuration(run.stopRequestedAt)})` : ''}
      {usageText(run.usage) !== '' ? ` · ${usageText(run.usage)}` : ''}
    </span>
  );
}

// What the run view knows of the models: the flow's picks and the user's model files.
export interface ModelContext {
  picks: string[];
  sources: ModelSources | null;
  // The name of the first agent without a model, when there is one.
  unmodelled?: string | null;
  // The picks are those of a refused flow that has been changed since: advice drawn from them
  // would no longer be about the flow drawn, so none is given.
  changed?: boolean;
  // What the refusal was about has been mended since (the models, or the flow and project): the
  // refusal is shown as past, with neither the alarm nor the help for mending it.
  past?: boolean;
}

// What the advice for a refused run is drawn from: the picks and the agent without a model of the
// flow that was refused (`refused`), not of the flow as it is now (`now`), so the advice is about
// that refusal. Once the flow has changed in either, the advice is withdrawn: the desktop's own
// text about the refusal stays, and nothing mixes the refusal with the new flow.
export function refusalModels(refused: ModelPicks | null, now: ModelPicks, sources: ModelSources | null): ModelContext {
  if (!refused) return { picks: now.picks, sources, unmodelled: now.unmodelled };
  const same = refused.unmodelled === now.unmodelled && refused.picks.length === now.picks.length && refused.picks.every((p, i) => p === now.picks[i]);
  return { picks: refused.picks, sources, unmodelled: refused.unmodelled, changed: !same };
}

// Why a run did not start: for a model that could not be bound, which file to write and what,
// then the desktop's own text unless the advice already says all of it.
function StartFailure({ error, models }: { error: string; models: ModelContext }) {
  if (models.past)
    return (
      <div className="run-failure past" data-testid="start-failure" data-past="true">
        <p className="muted small">The last run did not start; what it was refused for has changed since:</p>
        <pre className="muted small past-error">{inPageWords(error)}</pre>
      </div>
    );
  const binding = isBindingFailure(error);
  const advice = binding && !models.changed ? bindingAdvice(error, models.picks, models.sources, models.unmodelled ?? null) : null;
  return (
    <div className="run-failure" role="alert" data-testid="start-failure">
      {binding && <BindingHelp advice={advice} />}
      {!advice?.saysAll && <ErrorText text={error} testId="start-error" />}
    </div>
  );
}

function Output({ run, models }: { run: RunState; models: ModelContext }) {
  const agents = run.lanes.filter((l) => l.kind === 'agent').map((l) => run.agents[l.id]);
  const result = run.result;
  const failedAs =
    result && result.status !== 'Completed' && run.stopRequestedAt === null ? agents.find((a) => a.error !== undefined && a.error === result.output) : undefined;
  // A run the user stopped ends as stopped, whatever status the desktop gave its result.
  const resultWord = result && result.status !== 'Completed' && run.stopRequestedAt !== null ? 'Stopped' : result?.status;
  return (
    <div className="output" data-testid="run-output">
      {run.startError !== null && <StartFailure error={run.startError} models={models} />}
      {run.phase === 'idle' && <p className="muted">Type an input and press Run (Ctrl+Enter). Each agent's text, reasoning and tool calls show here as they stream.</p>}
      {agents.map((a) => (
        <AgentCard key={a.nodeId} agent={a} />
      ))}
      {run.result && (
        <div className={`final final-${resultWord}`} data-testid="run-result">
          <div className="muted small">
            Result · {resultWord}{' '}
            <SaveToDownloads filename="run-result.txt" text={run.result.output} />
          </div>
          {failedAs ? (
            // A flow that failed with an agent's error ends with that error as its result: it is
            // said once, in the agent's card.
            <p className="muted" data-testid="result-as-agent">
              The error of {failedAs.name}, shown above.
            </p>
          ) : run.result.status !== 'Completed' && serverError(run.result.output) ? (
            <ErrorText text={run.result.output} />
          ) : (
            <CutText text={run.result.output} className="stream" />
          )}
        </div>
      )}
      {run.error !== null &&
        (run.stopRequestedAt !== null ? (
          // A stop the user asked for is no failure: the desktop's word for it ("Flow cancelled")
          // is not shown as an error.
          <div className="final final-Stopped" data-testid="run-stopped">
            <div className="muted small">Stopped</div>
          </div>
        ) : (
          <div className="final final-Failed" data-testid="run-error">
            <div className="muted small">The run ended with an error</div>
            <ErrorText text={run.error} />
          </div>
        ))}
    </div>
  );
}

function ToolCalls({ run }: { run: RunState }) {
  const calls = run.lanes
    .filter((l) => l.kind === 'agent')
    .flatMap((l) => run.agents[l.id].tools.map((t) => ({ t, agent: run.agents[l.id].name })))
    .sort((a, b) => a.t.startedAt - b.t.startedAt);
  if (calls.length === 0) return <p className="muted">No tool calls yet.</p>;
  return (
    <div className="output">
      {calls.map(({ t, agent }, i) => (
        <ToolCallItem key={i} call={t} agent={agent} />
      ))}
    </div>
  );
}

function UsageTable({ run }: { run: RunState }) {
  const agents = run.lanes.filter((l) => l.kind === 'agent').map((l) => run.agents[l.id]);
  const cost = (u: UsageSum) => (u.cost === null ? '—' : `$${u.cost.toFixed(4)}`);
  return (
    <table className="usage">
      <thead>
        <tr>
          <th>Agent</th>
          <th>Model calls</th>
          <th>Input</th>
          <th>Output</th>
          <th>Reasoning</th>
          <th>Total</th>
          <th>Cost</th>
          <th>Time</th>
        </tr>
      </thead>
      <tbody>
        {agents.map((a) => (
          <tr key={a.nodeId}>
            <td>{a.name}</td>
            <td>{a.usage.calls}</td>
            <td>{a.usage.input}</td>
            <td>{a.usage.output}</td>
            <td>{a.usage.reasoning}</td>
            <td>{a.usage.total}</td>
            <td>{cost(a.usage)}</td>
            <td>{a.durationMs !== undefined ? formatDuration(a.durationMs) : ''}</td>
          </tr>
        ))}
      </tbody>
      <tfoot>
        <tr>
          <th>Run</th>
          <th>{run.usage.calls}</th>
          <th>{run.usage.input}</th>
          <th>{run.usage.output}</th>
          <th>{run.usage.reasoning}</th>
          <th>{run.usage.total}</th>
          <th>{cost(run.usage)}</th>
          <th>{run.endedAt !== null ? formatDuration(run.endedAt) : ''}</th>
        </tr>
      </tfoot>
    </table>
  );
}

function ServerLog({ lines }: { lines: ServerLogLine[] }) {
  if (lines.length === 0) return <p className="muted">No output from the desktop server.</p>;
  return (
    <pre className="log">
      {lines.map((l, i) => (
        <div key={i} className={l.stream === 'stderr' ? 'stderr' : undefined}>
          {l.line}
        </div>
      ))}
    </pre>
  );
}

const NO_MODELS: ModelContext = { picks: [], sources: null };

const TABS = ['Output', 'Timeline', 'Tool calls', 'Usage', 'Server log'] as const;
type Tab = (typeof TABS)[number];

export function RunTabs({
  run,
  now,
  log,
  folded = false,
  onFolded = () => {},
  models = NO_MODELS,
}: {
  models?: ModelContext;
  run: RunState;
  now: number;
  log: ServerLogLine[];
  // Folded, only the tabs show; choosing one unfolds the area.
  folded?: boolean;
  onFolded?: (folded: boolean) => void;
}) {
  const [tab, setTab] = useState<Tab>('Output');
  return (
    <div className="run-tabs">
      <div role="tablist" className="tablist">
        {TABS.map((t) => (
          <button
            key={t}
            role="tab"
            type="button"
            aria-selected={!folded && tab === t}
            className={!folded && tab === t ? 'tab active' : 'tab'}
            onClick={() => {
              setTab(t);
              if (folded) onFolded(false);
            }}
          >
            {t}
          </button>
        ))}
        <span className="spacer" />
        <button
          type="button"
          className="tab fold"
          data-testid="run-fold"
          aria-expanded={!folded}
          title={folded ? 'Show the run output' : 'Fold the run area: the canvas takes its room'}
          onClick={() => onFolded(!folded)}
        >
          {folded ? '▴ Show' : '▾ Fold'}
        </button>
      </div>
      <div className="tabpanel" role="tabpanel" hidden={folded}>
        {tab === 'Output' && <Output run={run} models={models} />}
        {tab === 'Timeline' && <Timeline run={run} now={now} />}
        {tab === 'Tool calls' && <ToolCalls run={run} />}
        {tab === 'Usage' && <UsageTable run={run} />}
        {tab === 'Server log' && <ServerLog lines={log} />}
      </div>
    </div>
  );
}
