// The live state of one flow run, built from the events the desktop sends on the run's channel.
// Every event is applied in arrival order with the time it arrived (milliseconds since the run
// was started), so the same recorded sequence always gives the same view.
import type { ModelPicks } from '../flow/check';

export interface Usage {
  input_tokens?: number;
  output_tokens?: number;
  total_tokens?: number;
  reasoning_tokens?: number;
  cache_read_input_tokens?: number;
  cache_creation_input_tokens?: number;
  total_cost_usd?: number;
}

export interface RunEvent {
  type: string;
  node_id?: string;
  node_type?: string;
  [key: string]: unknown;
}

export type NodeRunStatus = 'waiting' | 'running' | 'done' | 'failed' | 'abandoned' | 'stopped';

export interface UsageSum {
  input: number;
  output: number;
  total: number;
  reasoning: number;
  cost: number | null;
  calls: number;
}

export interface LlmCallView {
  step: number;
  startedAt: number;
  endedAt?: number;
  durationMs?: number;
  usage?: Usage;
  toolCount?: number;
}

export interface ToolCallView {
  seq: number;
  tool: string;
  args: string;
  startedAt: number;
  endedAt?: number;
  result?: string;
  success?: boolean;
  durationMs?: number;
}

// One piece of what an agent said, in order: text and reasoning alternate as the model streams.
export type Segment = { kind: 'text' | 'reasoning' | 'system'; text: string } | { kind: 'tool'; seq: number };

export interface AgentView {
  nodeId: string;
  name: string;
  provider: string;
  modelId: string;
  status: NodeRunStatus;
  startedAt: number;
  endedAt?: number;
  durationMs?: number;
  segments: Segment[];
  // Whether the text of the current model call is still being appended to the last segment.
  streaming: boolean;
  callStreamed: boolean;
  llmCalls: LlmCallView[];
  tools: ToolCallView[];
  usage: UsageSum;
  output?: string;
  reason?: string;
  error?: string;
}

export interface PipelineView {
  nodeId: string;
  name: string;
  kind: string;
  status: NodeRunStatus;
  startedAt: number;
  endedAt?: number;
  durationMs?: number;
  iteration?: number;
  maxIterations?: number;
  error?: string;
}

export type RunPhase = 'idle' | 'starting' | 'running' | 'stopping' | 'ended';

export interface RunState {
  phase: RunPhase;
  runId: string | null;
  lane: string | null;
  stopRequestedAt: number | null;
  endedAt: number | null;
  result: { status: string; output: string } | null;
  error: string | null;
  startError: string | null;
  // The model picks of the flow whose start was refused, as it was when it was refused.
  refused: ModelPicks | null;
  // The flow and project a start was refused for, as text: the refusal is about them.
  refusedFlow: string | null;
  // The nodes of the flow this run was started with (null: not known). A node drawn since, or one
  // of another flow, took no part in it and shows no state of it.
  members: string[] | null;
  agents: Record<string, AgentView>;
  pipelines: Record<string, PipelineView>;
  steps: Record<string, NodeRunStatus>;
  // Agents and pipelines in the order they first reported: the lanes of the timeline.
  lanes: { kind: 'agent' | 'pipeline'; id: string }[];
  usage: UsageSum;
  events: number;
  lastAt: number;
}

export type RunAction =
  | { type: 'start'; members?: string[] }
  | { type: 'started'; runId: string }
  | { type: 'start-failed'; error: string; refused?: ModelPicks; refusedFlow?: string }
  | { type: 'stop-requested'; at: number }
  | { type: 'events'; items: { event: RunEvent; at: number }[] }
  | { type: 'reset' };

export const emptyUsage = (): UsageSum => ({ input: 0, output: 0, total: 0, reasoning: 0, cost: null, calls: 0 });

export const initialRun: RunState = {
  phase: 'idle',
  runId: null,
  lane: null,
  stopRequestedAt: null,
  endedAt: null,
  result: null,
  error: null,
  startError: null,
  refused: null,
  refusedFlow: null,
  members: null,
  agents: {},
  pipelines: {},
  steps: {},
  lanes: [],
  usage: emptyUsage(),
  events: 0,
  lastAt: 0,
};

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}
function str(v: unknown): string {
  return typeof v === 'string' ? v : v === undefined || v === null ? '' : JSON.stringify(v);
}

export function addUsage(sum: UsageSum, u: Usage | undefined): UsageSum {
  if (!u) return sum;
  const input = num(u.input_tokens);
  const output = num(u.output_tokens);
  const total = typeof u.total_tokens === 'number' ? u.total_tokens : input + output;
  const cost = typeof u.total_cost_usd === 'number' ? (sum.cost ?? 0) + u.total_cost_usd : sum.cost;
  return {
    input: sum.input + input,
    output: sum.output + output,
    total: sum.total + total,
    reasoning: sum.reasoning + num(u.reasoning_tokens),
    cost,
    calls: sum.calls,
  };
}

// A model call counts from its start: one stopped in the middle (which reports no usage, and may
// not report its end) was made all the same.
const oneMoreCall = (sum: UsageSum): UsageSum => ({ ...sum, calls: sum.calls + 1 });

const LIVE = (s: NodeRunStatus) => s === 'running' || s === 'waiting';

// An agent that ends, however it ends, ends the model and tool calls it still had open.
function endOpenCalls(a: AgentView, at: number) {
  for (const c of a.llmCalls) c.endedAt ??= at;
  for (const t of a.tools) t.endedAt ??= at;
}

class Draft {
  agents: Record<string, AgentView>;
  pipelines: Record<string, PipelineView>;
  steps: Record<string, NodeRunStatus>;
  lanes: RunState['lanes'];
  private touchedAgents = new Set<string>();
  private touchedPipelines = new Set<string>();
  private copiedSteps = false;
  private copiedLanes = false;

  constructor(public s: RunState) {
    this.agents = s.agents;
    this.pipelines = s.pipelines;
    this.steps = s.steps;
    this.lanes = s.lanes;
  }

  agent(id: string, at: number, name = ''): AgentView {
    if (!this.touchedAgents.has(id)) {
      if (this.touchedAgents.size === 0) this.agents = { ...this.agents };
      const old = this.agents[id];
      this.agents[id] = old
        ? { ...old, segments: [...old.segments], llmCalls: [...old.llmCalls], tools: [...old.tools] }
        : {
            nodeId: id,
            name: name || id,
            provider: '',
            modelId: '',
            status: 'running',
            startedAt: at,
            segments: [],
            streaming: false,
            callStreamed: false,
            llmCalls: [],
            tools: [],
            usage: emptyUsage(),
          };
      if (!old) this.lane('agent', id);
      this.touchedAgents.add(id);
    }
    return this.agents[id];
  }

  pipeline(id: string, at: number): PipelineView {
    if (!this.touchedPipelines.has(id)) {
      if (this.touchedPipelines.size === 0) this.pipelines = { ...this.pipelines };
      const old = this.pipelines[id];
      this.pipelines[id] = old
        ? { ...old }
        : { nodeId: id, name: id, kind: '', status: 'running', startedAt: at };
      if (!old) this.lane('pipeline', id);
      this.touchedPipelines.add(id);
    }
    return this.pipelines[id];
  }

  step(id: string, status: NodeRunStatus) {
    if (!this.copiedSteps) {
      this.steps = { ...this.steps };
      this.copiedSteps = true;
    }
    this.steps[id] = status;
  }

  private lane(kind: 'agent' | 'pipeline', id: string) {
    if (!this.copiedLanes) {
      this.lanes = [...this.lanes];
      this.copiedLanes = true;
    }
    this.lanes.push({ kind, id });
  }

  // Everything still live becomes `status` (abandoned branches, or a stopped run), except `keep`.
  settleLive(status: NodeRunStatus, at: number, keep?: string) {
    for (const id of Object.keys(this.agents)) {
      if (id !== keep && LIVE(this.agents[id].status)) {
        const a = this.agent(id, at);
        a.status = status;
        a.endedAt ??= at;
        endOpenCalls(a, at);
      }
    }
    for (const id of Object.keys(this.pipelines)) {
      if (id !== keep && LIVE(this.pipelines[id].status)) {
        const p = this.pipeline(id, at);
        p.status = status;
        p.endedAt ??= at;
      }
    }
    for (const [id, s] of Object.entries(this.steps)) if (id !== keep && LIVE(s)) this.step(id, status);
  }
}

function appendSegment(a: AgentView, kind: 'text' | 'reasoning' | 'system', text: string) {
  const last = a.segments[a.segments.length - 1];
  if (a.streaming && last && last.kind === kind) a.segments[a.segments.length - 1] = { kind, text: last.text + text };
  else a.segments.push({ kind, text });
  a.streaming = true;
  if (kind === 'text') a.callStreamed = true;
}

function apply(d: Draft, run: RunState, event: RunEvent, at: number): RunState {
  const id = str(event.node_id);
  switch (event.type) {
    case 'RunLane':
      return { ...run, lane: str(event.lane) };
    case 'RunResult': {
      const status = str(event.status);
      if (status !== 'Completed') d.settleLive(run.stopRequestedAt !== null ? 'stopped' : 'abandoned', at);
      return { ...run, phase: 'ended', endedAt: at, result: { status, output: str(event.output) } };
    }
    case 'RunError':
      d.settleLive(run.stopRequestedAt !== null ? 'stopped' : 'abandoned', at);
      return { ...run, phase: 'ended', endedAt: at, error: str(event.error) };
    case 'AgentInit': {
      const a = d.agent(id, at, str(event.name));
      a.name = str(event.name) || a.name;
      a.provider = str(event.provider);
      a.modelId = str(event.model_id);
      a.status = 'running';
      a.endedAt = undefined;
      a.error = undefined;
      return run;
    }
    case 'BeforeLlmCall': {
      const a = d.agent(id, at);
      a.status = 'running';
      a.streaming = false;
      a.callStreamed = false;
      a.llmCalls.push({ step: num(event.step), startedAt: at });
      a.usage = oneMoreCall(a.usage);
      return { ...run, usage: oneMoreCall(run.usage) };
    }
    case 'LlmDelta': {
      const a = d.agent(id, at);
      const tag = str(event.delta_type);
      appendSegment(a, tag === 'reasoning' ? 'reasoning' : tag === 'system' ? 'system' : 'text', str(event.content));
      return run;
    }
    case 'AfterLlmCall': {
      const a = d.agent(id, at);
      const step = num(event.step);
      const i = a.llmCalls.findLastIndex((c) => c.step === step && c.endedAt === undefined);
      const usage = (event.usage ?? undefined) as Usage | undefined;
      const call: LlmCallView = {
        ...(i >= 0 ? a.llmCalls[i] : { step, startedAt: at - num(event.duration_ms) }),
        endedAt: at,
        durationMs: num(event.duration_ms),
        usage,
        toolCount: num(event.tool_count),
      };
      if (i >= 0) a.llmCalls[i] = call;
      else {
        // Its start was not seen: it counts here.
        a.llmCalls.push(call);
        a.usage = oneMoreCall(a.usage);
        run = { ...run, usage: oneMoreCall(run.usage) };
      }
      // A reply that arrived whole (no deltas) still shows its text.
      const content = str(event.content);
      if (content && !a.callStreamed) appendSegment(a, 'text', content);
      a.streaming = false;
      a.usage = addUsage(a.usage, usage);
      return { ...run, usage: addUsage(run.usage, usage) };
    }
    case 'BeforeToolCall': {
      const a = d.agent(id, at);
      const seq = a.tools.length;
      a.tools.push({ seq, tool: str(event.tool_name), args: str(event.tool_args), startedAt: at });
      a.segments.push({ kind: 'tool', seq });
      a.streaming = false;
      return run;
    }
    case 'AfterToolCall': {
      const a = d.agent(id, at);
      const name = str(event.tool_name);
      const i = a.tools.findIndex((t) => t.tool === name && t.endedAt === undefined);
      const done = {
        endedAt: at,
        result: str(event.result),
        success: event.success === true,
        durationMs: num(event.duration_ms),
      };
      if (i >= 0) a.tools[i] = { ...a.tools[i], ...done };
      else {
        const seq = a.tools.length;
        a.tools.push({ seq, tool: name, args: '', startedAt: at - done.durationMs, ...done });
        a.segments.push({ kind: 'tool', seq });
      }
      return run;
    }
    case 'AgentCompleted': {
      const a = d.agent(id, at, str(event.name));
      a.status = 'done';
      a.endedAt = at;
      a.durationMs = num(event.duration_ms);
      a.reason = str(event.reason);
      const payload = event.payload as { text?: unknown } | undefined;
      a.output = str(payload?.text);
      return run;
    }
    case 'AgentError': {
      const a = d.agent(id, at, str(event.name));
      a.status = 'failed';
      a.endedAt = at;
      a.durationMs = num(event.duration_ms);
      a.error = str(event.error);
      endOpenCalls(a, at);
      return run;
    }
    case 'PipelineStart': {
      const p = d.pipeline(id, at);
      p.name = str(event.name) || p.name;
      p.kind = str(event.node_type);
      p.status = 'running';
      p.startedAt = at;
      p.endedAt = undefined;
      return run;
    }
    case 'PipelineStepStart':
      d.step(id, 'running');
      return run;
    case 'PipelineStepDone':
      d.step(id, 'done');
      return run;
    case 'PipelineStepError':
      d.step(id, 'failed');
      return run;
    case 'FeedbackLoopIteration': {
      const p = d.pipeline(id, at);
      p.iteration = num(event.iteration);
      p.maxIterations = num(event.max_iterations);
      return run;
    }
    case 'PipelineCompleted': {
      const p = d.pipeline(id, at);
      p.status = 'done';
      p.endedAt = at;
      p.durationMs = num(event.duration_ms);
      return run;
    }
    case 'PipelineError': {
      const p = d.pipeline(id, at);
      // A parallel group gives up on its other branches when one fails: they are abandoned.
      if (p.kind === 'ParallelPipeline' || event.node_type === 'parallel') d.settleLive('abandoned', at, id);
      p.status = 'failed';
      p.endedAt = at;
      p.error = str(event.error);
      return run;
    }
    default:
      return run;
  }
}

export function runReducer(state: RunState, action: RunAction): RunState {
  switch (action.type) {
    case 'reset':
      return initialRun;
    case 'start':
      return { ...initialRun, phase: 'starting', members: action.members ?? null };
    case 'started':
      return state.phase === 'starting' || state.phase === 'stopping' ? { ...state, runId: action.runId, phase: state.phase === 'stopping' ? 'stopping' : 'running' } : { ...state, runId: action.runId };
    case 'start-failed':
      return { ...state, phase: 'ended', startError: action.error, refused: action.refused ?? null, refusedFlow: action.refusedFlow ?? null };
    case 'stop-requested':
      return state.phase === 'running' || state.phase === 'starting'
        ? { ...state, phase: 'stopping', stopRequestedAt: action.at }
        : state;
    case 'events': {
      if (action.items.length === 0) return state;
      const d = new Draft(state);
      let run = state;
      for (const { event, at } of action.items) {
        if (run.phase === 'ended' && run.endedAt !== null) break; // nothing follows the end
        run = apply(d, run, event, at);
      }
      return {
        ...run,
        phase: run.phase === 'starting' ? 'running' : run.phase,
        agents: d.agents,
        pipelines: d.pipelines,
        steps: d.steps,
        lanes: d.lanes,
        events: state.events + action.items.length,
        lastAt: action.items[action.items.length - 1].at,
      };
    }
  }
}

// How a canvas node looks while a run is shown.
export function nodeStatus(state: RunState, nodeId: string): NodeRunStatus | null {
  if (state.phase === 'idle' || state.phase === 'starting') return null;
  if (state.members !== null && !state.members.includes(nodeId)) return null;
  const a = state.agents[nodeId];
  if (a) return state.steps[nodeId] === 'failed' && a.status !== 'failed' ? 'failed' : a.status;
  const p = state.pipelines[nodeId];
  if (p) return p.status;
  const step = state.steps[nodeId];
  if (step) return step;
  // A node of the run that has not reported yet waits for its turn; once the run is over, one that
  // never reported was never reached and shows no state: nothing of it ran, so nothing of it was
  // stopped either.
  return state.phase !== 'ended' ? 'waiting' : null;
}

export function formatTokens(n: number): string {
  return n >= 10_000 ? `${(n / 1000).toFixed(0)}k` : n >= 1000 ? `${(n / 1000).toFixed(1)}k` : String(n);
}

export function formatDuration(ms: number): string {
  return ms >= 60_000 ? `${Math.floor(ms / 60_000)} min ${Math.round((ms % 60_000) / 1000)} s` : ms >= 1000 ? `${(ms / 1000).toFixed(1)} s` : `${Math.round(ms)} ms`;
}
