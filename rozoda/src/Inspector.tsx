// Every setting the flow document holds for the selected node, with the desktop's own texts at
// the fields they concern.
import { memo, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { flushSync } from 'react-dom';
import { agentTools, payloadOf, withAgentTools, type AgentConfig, type CanvasNode, type FlowMeta, type NodeData } from './flow/document';
import type { Problem } from './flow/check';
import { kindLabel } from './canvas/nodes';
import { modelSuggestions, unknownKindNote, type ModelSources } from './models';
import { caughtDraft, dropDraft, holdEdits, setDraft } from './composer/commitPoint';

// What each reasoning format does with what a model streams.
export const REASONING_FORMAT_HELP: Record<string, string> = {
  none: 'All streamed text is the answer. Reasoning the server sends apart (reasoning_content) is dropped, and <think>…</think> stays in the text.',
  think_tags: 'Text between <think> and </think> is shown as reasoning, the rest as the answer. Reasoning the server sends apart is dropped.',
  reasoning_content: 'Reasoning the server sends apart (reasoning_content or reasoning) is shown as reasoning; the text is the answer.',
};

export interface ToolChoice {
  id: string;
  name: string;
}

// A number field that keeps what the user typed: plain numbers become JSON numbers, anything
// else stays text so the desktop's own reader judges it (and its text shows here first).
export function numberValue(text: string): number | string | undefined {
  const t = text.trim();
  if (t === '') return undefined;
  return /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?$/.test(t) ? Number(t) : text;
}

function FieldProblem({ problems, field }: { problems: Problem[]; field: string }) {
  const mine = problems.filter((p) => p.field === field);
  if (mine.length === 0) return null;
  return (
    <div className="field-problem" role="alert">
      {mine.map((p, i) => (
        <div key={i}>{p.text}</div>
      ))}
    </div>
  );
}

// Room under a field for what is said about it. The room is kept whether or not anything is said
// (`lines` lines of it at least), so a remark that comes or goes as the field is typed in or
// handed over moves nothing below it: a click aimed at the tools list lands where it was aimed.
// A remark taller than that (a narrow inspector wraps it onto more lines) widens the room, which
// then stays that tall while the inspector shows this node: correcting what the remark was about
// moves nothing up under the pointer.
export function RemarkSlot({ lines, children, testId }: { lines: number; children: ReactNode; testId?: string }) {
  const inner = useRef<HTMLDivElement>(null);
  const [kept, setKept] = useState(0);
  useLayoutEffect(() => {
    const h = inner.current?.offsetHeight ?? 0;
    if (h > kept) setKept(h);
  });
  return (
    <div
      className="field-slot"
      style={{ minHeight: kept > 0 ? `max(calc(${lines} * var(--slot-line)), ${kept}px)` : `calc(${lines} * var(--slot-line))` }}
      data-testid={testId}
    >
      <div ref={inner}>{children}</div>
    </div>
  );
}

// A text field that edits locally and reports when the user pauses or leaves, so typing a prompt
// is one undo step. A report is made once, with the newest text, and never after the field's
// value has caught up with it. Every key also makes the text the field's draft, which the autosave
// writes at once: a crash of the page before the pause loses nothing typed.
function TextField({
  label,
  value,
  onCommit,
  multiline,
  placeholder,
  list,
  testId,
  note,
  reserve,
  after,
}: {
  label: string;
  value: string;
  onCommit: (v: string) => void;
  multiline?: boolean;
  placeholder?: string;
  list?: string;
  testId?: string;
  // A remark on the text as it is typed, shown under the field.
  note?: (text: string) => string | null;
  // Lines of room kept under the field for its remark and for `after` (what is said about the
  // value handed over); none: the remark takes room only while it shows.
  reserve?: number;
  after?: ReactNode;
}) {
  const [text, setText] = useState(value);
  const latest = useRef({ value, onCommit, text });
  latest.current = { value, onCommit, text };
  const timer = useRef<number | null>(null);
  const draftKey = useRef({}).current;
  // The text last handed over, until the flow gives it back as the value. That value is the
  // field's own echo, not an edit from elsewhere: keys typed since it was handed over (on a busy
  // machine the flow takes it in a moment later) stay in the field.
  const handed = useRef<string | null>(null);
  useEffect(() => {
    if (handed.current !== null && value === handed.current) {
      handed.current = null;
      return;
    }
    handed.current = null;
    setText(value);
    // What was typed gives way to the flow's own value (an undo, another node's settings).
    dropDraft(draftKey);
  }, [value]); // eslint-disable-line react-hooks/exhaustive-deps
  const report = () => {
    if (timer.current !== null) window.clearTimeout(timer.current);
    timer.current = null;
    const l = latest.current;
    if (l.text === l.value) return;
    // Handed over once: a second report before the new value comes back in is no new edit.
    latest.current = { ...l, value: l.text };
    handed.current = l.text;
    l.onCommit(l.text);
    // The flow now holds the text; the draft goes without a word, as the render of the flow
    // that follows is what the autosave writes next.
    dropDraft(draftKey, false);
  };
  // What the field holds is handed over when it goes, and whenever the flow is read meanwhile.
  useEffect(() => {
    const release = holdEdits(report);
    return () => {
      release();
      report();
      dropDraft(draftKey, false);
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const common = {
    value: text,
    placeholder,
    'data-testid': testId,
    onChange: (e: { target: { value: string } }) => {
      // Known at once, not only after the next render: a shortcut pressed right after the key
      // hands over this text.
      const typed = e.target.value;
      latest.current = { ...latest.current, text: typed };
      setText(typed);
      const { value: handedValue, onCommit } = latest.current;
      if (typed === handedValue) dropDraft(draftKey);
      else setDraft(draftKey, () => onCommit(typed));
      if (timer.current !== null) window.clearTimeout(timer.current);
      // Handed over and drawn in one go: a close or a run asked right after the pause reads the
      // flow with this text, not the flow of the render before it that React has not drawn yet.
      timer.current = window.setTimeout(() => flushSync(report), 400);
    },
    onBlur: report,
  };
  const remark = note?.(text) ?? null;
  const said = remark !== null && (
    <div className="field-problem" role="status" data-testid={testId ? `${testId}-note` : undefined}>
      {remark}
    </div>
  );
  return (
    <>
      <label className="field">
        <span>{label}</span>
        {multiline ? <textarea rows={5} {...common} /> : <input type="text" list={list} {...common} />}
      </label>
      {reserve === undefined ? (
        <>
          {said}
          {after}
        </>
      ) : (
        <RemarkSlot lines={reserve} testId={testId ? `${testId}-remarks` : undefined}>
          {said}
          {after}
        </RemarkSlot>
      )}
    </>
  );
}

function Toggle({ label, checked, onChange }: { label: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <label className="field field-toggle">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      <span>{label}</span>
    </label>
  );
}

function Select({ label, value, options, onChange }: { label: string; value: string; options: string[]; onChange: (v: string) => void }) {
  const all = options.includes(value) ? options : [value, ...options];
  return (
    <label className="field">
      <span>{label}</span>
      <select value={value} onChange={(e) => onChange(e.target.value)}>
        {all.map((o) => (
          <option key={o} value={o}>
            {o}
          </option>
        ))}
      </select>
    </label>
  );
}

// The model field's remarks (an unknown provider kind, a missing model) take up to three lines in
// the inspector's width; that much room stays under the field.
const MODEL_REMARK_LINES = 3;

const shown = (v: unknown) => (v === undefined || v === null ? '' : String(v));

function AgentFields({
  node,
  problems,
  tools,
  update,
  sources,
}: {
  node: CanvasNode;
  problems: Problem[];
  tools: ToolChoice[];
  sources: ModelSources | null;
  update: (change: (data: NodeData) => NodeData) => void;
}) {
  const data = node.data;
  const config: AgentConfig = data.agentConfig ?? {};
  const set = (patch: Partial<AgentConfig>) =>
    update((d) => {
      const next: AgentConfig = { ...(d.agentConfig ?? {}), ...patch };
      for (const [k, v] of Object.entries(patch)) if (v === undefined) delete next[k];
      return { ...d, agentConfig: next };
    });
  const chosen = agentTools(data);
  const unknownTools = chosen.filter((t) => !tools.some((c) => c.id === t));
  return (
    <>
      <TextField
        label="Model"
        value={shown(config.model)}
        list="model-presets"
        placeholder="kind:model or a custom id"
        testId="field-model"
        note={(text) => unknownKindNote(text, sources)}
        onCommit={(v) => set({ model: v === '' ? null : v })}
        reserve={MODEL_REMARK_LINES}
        after={<FieldProblem problems={problems} field="model" />}
      />
      <datalist id="model-presets">
        {modelSuggestions(sources).map((m) => (
          <option key={m.pick} value={m.pick}>
            {m.label}
          </option>
        ))}
      </datalist>
      <TextField
        label="System prompt"
        value={shown(config.systemPrompt)}
        multiline
        testId="field-system-prompt"
        onCommit={(v) => set({ systemPrompt: v })}
      />
      <fieldset className="field tools-list">
        <legend>Tools</legend>
        <div className="tools-grid">
        {tools.map((t) => (
          <label key={t.id} className="tool-choice">
            <input
              type="checkbox"
              checked={chosen.includes(t.id)}
              onChange={(e) => {
                const on = e.target.checked;
                update((d) => {
                  const now = agentTools(d);
                  return withAgentTools(d, on ? [...now.filter((c) => c !== t.id), t.id] : now.filter((c) => c !== t.id));
                });
              }}
            />
            <span>{t.name}</span>
          </label>
        ))}
        {unknownTools.map((t) => (
          <label key={t} className="tool-choice">
            <input type="checkbox" checked onChange={() => update((d) => withAgentTools(d, agentTools(d).filter((c) => c !== t)))} />
            <span>{t}</span>
          </label>
        ))}
        </div>
      </fieldset>
      <div className="field-row">
        <TextField
          label="Max steps"
          value={shown(config.maxSteps)}
          placeholder="50"
          onCommit={(v) => set({ maxSteps: numberValue(v) })}
        />
        <TextField
          label="Temperature"
          value={shown(config.temperature)}
          placeholder="model default"
          onCommit={(v) => set({ temperature: numberValue(v) })}
        />
      </div>
      <RemarkSlot lines={1}>
        <FieldProblem problems={problems} field="maxSteps" />
        <FieldProblem problems={problems} field="temperature" />
      </RemarkSlot>
      <Select
        label="Reasoning format"
        value={config.reasoningFormat ?? 'none'}
        options={['none', 'think_tags', 'reasoning_content']}
        onChange={(v) => set({ reasoningFormat: v })}
      />
      <p className="field-help" data-testid="reasoning-help">
        {REASONING_FORMAT_HELP[config.reasoningFormat ?? 'none'] ?? 'The desktop checks this value when the flow runs.'}
      </p>
      <Select
        label="Streamed text counts as"
        value={config.deltaType ?? 'message'}
        options={['message', 'reasoning']}
        onChange={(v) => set({ deltaType: v })}
      />
      <Toggle
        label="Keeps its conversation across runs"
        checked={config.conversationMemory === true}
        onChange={(v) => set({ conversationMemory: v })}
      />
      <Toggle
        label="May stop the feedback loop it runs in"
        checked={config.canStopFeedback === true}
        onChange={(v) => set({ canStopFeedback: v })}
      />
      <TextField
        label="Cloud memory agent"
        value={shown(config.memoryAgent)}
        placeholder="none"
        onCommit={(v) => set({ memoryAgent: v === '' ? undefined : v })}
      />
    </>
  );
}

// Folds the inspector to a thin strip, so the canvas takes its room.
function FoldButton({ onFold }: { onFold?: () => void }) {
  if (!onFold) return null;
  return (
    <button type="button" className="fold" data-testid="inspector-fold" title="Fold the inspector" aria-label="Fold the inspector" onClick={onFold}>
      ›
    </button>
  );
}

export const Inspector = memo(function Inspector({
  node,
  nodes,
  meta,
  problems,
  tools,
  onNodeData,
  onMeta,
  onFold,
  modelSources = null,
}: {
  onFold?: () => void;
  modelSources?: ModelSources | null;
  node: CanvasNode | null;
  nodes: CanvasNode[];
  meta: FlowMeta;
  problems: Problem[];
  tools: ToolChoice[];
  onNodeData: (id: string, change: (data: NodeData) => NodeData) => void;
  onMeta: (patch: Partial<FlowMeta>) => void;
}) {
  const setMeta = (patch: Partial<FlowMeta>) => {
    if (!caughtDraft({ meta: patch })) onMeta(patch);
  };
  if (!node) {
    const general = problems.filter((p) => p.nodeId === null);
    return (
      <aside className="inspector" aria-label="Inspector">
        <FoldButton onFold={onFold} />
        <h2>Flow</h2>
        <TextField label="Name" value={meta.name} testId="flow-name" onCommit={(v) => setMeta({ name: v })} />
        <TextField label="Description" value={meta.description} multiline onCommit={(v) => setMeta({ description: v })} />
        <p className="muted small">
          Select a node to edit it. Drag components from the palette, or press Enter on one to place it.
        </p>
        {problems.length > 0 && (
          <div className="problems">
            <h3>Before it can run</h3>
            <ul>
              {general.map((p, i) => (
                <li key={`g${i}`}>{p.text}</li>
              ))}
              {problems
                .filter((p) => p.nodeId !== null)
                .map((p, i) => (
                  <li key={i}>
                    {nodes.find((n) => n.id === p.nodeId)?.data.name ?? p.nodeId}: {p.text}
                  </li>
                ))}
            </ul>
          </div>
        )}
      </aside>
    );
  }
  const data = node.data;
  const mine = problems.filter((p) => p.nodeId === node.id);
  const update = (change: (data: NodeData) => NodeData) => {
    if (!caughtDraft({ nodeId: node.id, change })) onNodeData(node.id, change);
  };
  const payload = payloadOf(data);
  const children = nodes.filter((n) => n.parentId === node.id && n.type === 'agent');
  return (
    <aside className="inspector" aria-label="Inspector">
      <FoldButton onFold={onFold} />
      <h2>
        {kindLabel(node.type)} <span className="muted small">{node.id}</span>
      </h2>
      <TextField label="Name" value={shown(data.name)} testId="field-name" onCommit={(v) => update((d) => ({ ...d, name: v }))} />
      <TextField
        label="Description"
        value={shown(data.description)}
        multiline
        onCommit={(v) => update((d) => ({ ...d, description: v }))}
      />
      {node.type === 'agent' && <AgentFields node={node} problems={mine} tools={tools} update={update} sources={modelSources} />}
      {node.type === 'feedback_loop' && (
        <>
          <TextField
            label="Maximum iterations"
            value={shown(data.maxIterations)}
            onCommit={(v) => update((d) => ({ ...d, maxIterations: numberValue(v) ?? null }))}
          />
          <RemarkSlot lines={1}>
            <FieldProblem problems={mine} field="maxIterations" />
          </RemarkSlot>
          <Select
            label="Output agent"
            value={shown(data.outputAgentId)}
            options={['', ...children.map((c) => c.id)]}
            onChange={(v) => update((d) => ({ ...d, outputAgentId: v === '' ? null : v }))}
          />
        </>
      )}
      {node.type === 'message_trigger' && (
        <TextField
          label="Message"
          value={shown(payload.message)}
          multiline
          onCommit={(v) => update((d) => ({ ...d, payload: { ...payloadOf(d), message: v } }))}
        />
      )}
      {node.type === 'agent' && (
        <details className="advanced">
          <summary>Run context</summary>
          <TextField
            label="Reads (comma-separated)"
            value={(data.reads ?? []).join(', ')}
            onCommit={(v) =>
              update((d) => ({
                ...d,
                reads: v
                  .split(',')
                  .map((s) => s.trim())
                  .filter((s) => s !== ''),
              }))
            }
          />
          <TextField
            label="Writes"
            value={shown(data.writes)}
            onCommit={(v) => update((d) => ({ ...d, writes: v === '' ? null : v }))}
          />
        </details>
      )}
    </aside>
  );
});
