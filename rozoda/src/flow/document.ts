// The flow document as the desktop stores and runs it, and its mapping to and from the canvas.
//
// The canvas keeps each node's settings object exactly as the document holds it, so a document
// read back draws the same graph and is written back unchanged; only what the canvas owns
// (position, nesting, box size, the wiring) is rebuilt from the drawing.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export type NodeKind =
  | 'agent'
  | 'feedback_loop'
  | 'linear_pipeline'
  | 'parallel_pipeline'
  | 'route'
  | 'message_trigger'
  | 'loop_message_trigger'
  | 'image_input'
  | 'text_output'
  | 'text_append_output'
  | 'tool_result_output'
  | 'reasoning_output'
  | 'events_output'
  | 'chat_output'
  | 'basic_memory'
  | 'group'
  | 'flow'
  | 'tool';

export const PIPELINE_KINDS: readonly NodeKind[] = ['linear_pipeline', 'parallel_pipeline', 'feedback_loop'];
export const CONTAINER_KINDS: readonly NodeKind[] = [...PIPELINE_KINDS, 'group', 'flow'];
export const TRIGGER_KINDS: readonly NodeKind[] = ['message_trigger', 'loop_message_trigger'];

export const isPipeline = (k: string): boolean => (PIPELINE_KINDS as readonly string[]).includes(k);
export const isContainer = (k: string): boolean => (CONTAINER_KINDS as readonly string[]).includes(k);

// Pipelines hand their result on through this handle: an edge with a named handle is never taken
// as the first member of the pipeline's chain.
export const PIPELINE_OUT_HANDLE = 'out';
// Tool nodes wire into agents through this handle, so a tool never orders or heads anything.
export const TOOL_HANDLE = 'tool';

export interface AgentConfig {
  systemPrompt?: string;
  model?: string | null;
  provider?: string;
  modelId?: string;
  maxSteps?: number | string;
  temperature?: number | string | null;
  canStopFeedback?: boolean;
  tools?: (string | { id: string; config?: Json })[];
  reasoningFormat?: string;
  deltaType?: string;
  memoryAgent?: string | null;
  conversationMemory?: boolean;
  [key: string]: Json | undefined;
}

export interface NodeData {
  name: string;
  description?: string;
  agentConfig?: AgentConfig | null;
  maxIterations?: number | string | null;
  reads?: string[];
  writes?: string | null;
  payload?: Json;
  parentPipeline?: string | null;
  outputAgentId?: string | null;
  [key: string]: Json | AgentConfig | undefined;
}

export interface DocNode {
  id: string;
  type: string;
  position: { x: number; y: number };
  data: NodeData;
  parentId?: string | null;
  style?: { width?: number | null; height?: number | null } | null;
}

export interface DocEdge {
  id: string;
  source: string;
  target: string;
  type?: string;
  sourceHandle?: string | null;
  targetHandle?: string | null;
  parentId?: string | null;
  animated?: boolean;
  label?: string | null;
}

export interface FlowDocument {
  id: string;
  name: string;
  description: string;
  version?: string;
  nodes: DocNode[];
  edges: DocEdge[];
  [key: string]: Json | DocNode[] | DocEdge[] | undefined;
}

// What the canvas holds: the shapes @xyflow/react draws, with the node's settings as its data.
export interface CanvasNode {
  id: string;
  type: string;
  position: { x: number; y: number };
  data: NodeData;
  parentId?: string;
  width?: number;
  height?: number;
  style?: Record<string, unknown>;
  selected?: boolean;
  measured?: { width?: number; height?: number };
  [key: string]: unknown;
}

export interface CanvasEdge {
  id: string;
  source: string;
  target: string;
  sourceHandle?: string | null;
  targetHandle?: string | null;
  selected?: boolean;
  [key: string]: unknown;
}

export interface FlowMeta {
  id: string;
  name: string;
  description: string;
  version?: string;
}

export const CONTAINER_SIZE: Record<string, { width: number; height: number }> = {
  linear_pipeline: { width: 520, height: 200 },
  parallel_pipeline: { width: 300, height: 320 },
  feedback_loop: { width: 520, height: 220 },
  group: { width: 420, height: 260 },
  flow: { width: 420, height: 260 },
};

// The settings a new node of each kind starts with; mirrors the palette's defaults.
export function initialData(kind: string, name: string, toolId?: string): NodeData {
  switch (kind) {
    case 'agent':
      return {
        name,
        description: '',
        agentConfig: {
          systemPrompt: '',
          model: null,
          maxSteps: 50,
          canStopFeedback: false,
          tools: [],
          // Shows the reasoning a model streams apart from its answer; a model that sends none
          // is not affected.
          reasoningFormat: 'reasoning_content',
          deltaType: 'message',
          conversationMemory: false,
        },
      };
    case 'feedback_loop':
      return { name, description: '', maxIterations: 4 };
    case 'tool':
      return { name, description: '', payload: toolId ? { toolId } : {} };
    default:
      return { name, description: '' };
  }
}

// Node ids: the kind's short word and the lowest free number, so documents stay readable.
export function freshId(kind: string, taken: Iterable<string>): string {
  const used = new Set(taken);
  const stem = kind.replace(/_pipeline$/, '').replace(/_/g, '-');
  for (let n = 1; ; n++) {
    const id = `${stem}-${n}`;
    if (!used.has(id)) return id;
  }
}

// The node's payload when it is an object (a tool's id, a trigger's message); empty otherwise.
export function payloadOf(data: NodeData): { [key: string]: Json } {
  const p = data.payload;
  return p && typeof p === 'object' && !Array.isArray(p) ? p : {};
}

export function toolIdOf(data: NodeData): string | undefined {
  const id = payloadOf(data).toolId;
  return typeof id === 'string' ? id : undefined;
}

export function agentTools(data: NodeData): string[] {
  const tools = data.agentConfig?.tools;
  if (!Array.isArray(tools)) return [];
  return tools.map((t) => (typeof t === 'string' ? t : t.id));
}

export function withAgentTools(data: NodeData, tools: string[]): NodeData {
  const config = { ...(data.agentConfig ?? {}) };
  const kept = Array.isArray(config.tools) ? config.tools : [];
  // Object entries keep their own settings; plain ids stay plain.
  config.tools = tools.map((id) => kept.find((t) => typeof t !== 'string' && t.id === id) ?? id);
  return { ...data, agentConfig: config };
}

function sizeOf(n: CanvasNode): { width?: number; height?: number } {
  const w = n.width ?? (typeof n.style?.width === 'number' ? (n.style.width as number) : undefined);
  const h = n.height ?? (typeof n.style?.height === 'number' ? (n.style.height as number) : undefined);
  return { width: w, height: h };
}

// Document order: containers before what they hold, and along the wiring, so the flow's roots
// and each pipeline's members are listed in the order the drawing shows. Ties go left to right
// (top to bottom inside a parallel group, whose branches are stacked).
export function documentOrder(nodes: CanvasNode[], edges: CanvasEdge[]): CanvasNode[] {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const parentKind = (n: CanvasNode) => (n.parentId ? byId.get(n.parentId)?.type : undefined);
  const key = (n: CanvasNode): [number, number] =>
    parentKind(n) === 'parallel_pipeline' ? [n.position.y, n.position.x] : [n.position.x, n.position.y];
  const before = (a: CanvasNode, b: CanvasNode) => {
    const [a1, a2] = key(a);
    const [b1, b2] = key(b);
    return a1 !== b1 ? a1 - b1 : a2 !== b2 ? a2 - b2 : a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
  };
  const incoming = new Map<string, number>(nodes.map((n) => [n.id, 0]));
  const next = new Map<string, string[]>();
  const link = (from: string, to: string) => {
    if (from === to || !byId.has(from) || !byId.has(to)) return;
    next.set(from, [...(next.get(from) ?? []), to]);
    incoming.set(to, (incoming.get(to) ?? 0) + 1);
  };
  for (const n of nodes) if (n.parentId) link(n.parentId, n.id);
  for (const e of edges) link(e.source, e.target);
  const ready = nodes.filter((n) => incoming.get(n.id) === 0).sort(before);
  const out: CanvasNode[] = [];
  const placed = new Set<string>();
  while (ready.length) {
    const n = ready.shift()!;
    out.push(n);
    placed.add(n.id);
    for (const t of next.get(n.id) ?? []) {
      const left = (incoming.get(t) ?? 0) - 1;
      incoming.set(t, left);
      if (left === 0) {
        ready.push(byId.get(t)!);
        ready.sort(before);
      }
    }
  }
  // Nodes in a wiring cycle: after the rest, parents still before children.
  const rest = nodes.filter((n) => !placed.has(n.id)).sort(before);
  while (rest.length) {
    const i = rest.findIndex((n) => !n.parentId || placed.has(n.parentId) || !rest.some((r) => r.id === n.parentId));
    const [n] = rest.splice(i < 0 ? 0 : i, 1);
    out.push(n);
    placed.add(n.id);
  }
  return out;
}

// The canvas as a flow document. Pipeline members name their pipeline in `parentPipeline`
// (which is how the runner finds them) and in `parentId` (which is how the canvas nests them).
export function toDocument(meta: FlowMeta, nodes: CanvasNode[], edges: CanvasEdge[]): FlowDocument {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const docNodes: DocNode[] = documentOrder(nodes, edges).map((n) => {
    const data: NodeData = { ...n.data };
    const parent = n.parentId ? byId.get(n.parentId) : undefined;
    if (parent && isPipeline(parent.type)) data.parentPipeline = parent.id;
    else delete data.parentPipeline;
    const node: DocNode = {
      id: n.id,
      type: n.type,
      position: { x: Math.round(n.position.x), y: Math.round(n.position.y) },
      data,
    };
    if (parent) node.parentId = parent.id;
    if (isContainer(n.type)) {
      const { width, height } = sizeOf(n);
      const fallback = CONTAINER_SIZE[n.type];
      node.style = { width: Math.round(width ?? fallback.width), height: Math.round(height ?? fallback.height) };
    }
    return node;
  });
  const docEdges: DocEdge[] = edges.map((e) => {
    const edge: DocEdge = { id: e.id, source: e.source, target: e.target, type: 'default' };
    if (e.sourceHandle) edge.sourceHandle = e.sourceHandle;
    if (e.targetHandle) edge.targetHandle = e.targetHandle;
    return edge;
  });
  const doc: FlowDocument = {
    id: meta.id,
    name: meta.name,
    description: meta.description,
    version: meta.version ?? '1.0',
    nodes: docNodes,
    edges: docEdges,
  };
  return doc;
}

// How many parents stand above a node; a loop of parents is counted once round.
export function depthOf(id: string, parents: Map<string, string | undefined>): number {
  let d = 0;
  const seen = new Set<string>();
  for (let p = parents.get(id); p && !seen.has(p); p = parents.get(p)) {
    seen.add(p);
    d++;
  }
  return d;
}

// A document drawn on the canvas. Nodes whose parent is missing are drawn at the top level, and
// parents come before their children as the canvas needs.
export function fromDocument(doc: FlowDocument): { meta: FlowMeta; nodes: CanvasNode[]; edges: CanvasEdge[] } {
  const rawNodes = Array.isArray(doc.nodes) ? doc.nodes : [];
  const ids = new Set(rawNodes.map((n) => n.id));
  const parents = new Map<string, string | undefined>();
  for (const n of rawNodes) {
    const p = n.parentId ?? n.data?.parentPipeline ?? undefined;
    parents.set(n.id, p && ids.has(p) && p !== n.id ? p : undefined);
  }
  const nodes: CanvasNode[] = rawNodes
    .map((n, index) => ({ n, index, depth: depthOf(n.id, parents) }))
    .sort((a, b) => a.depth - b.depth || a.index - b.index)
    .map(({ n }) => {
      const node: CanvasNode = {
        id: n.id,
        type: n.type,
        position: { x: Number(n.position?.x) || 0, y: Number(n.position?.y) || 0 },
        data: { ...(n.data ?? { name: n.id }) },
      };
      const parent = parents.get(n.id);
      if (parent) node.parentId = parent;
      if (isContainer(n.type)) {
        const fallback = CONTAINER_SIZE[n.type];
        node.width = n.style?.width ?? fallback.width;
        node.height = n.style?.height ?? fallback.height;
      }
      return node;
    });
  const edges: CanvasEdge[] = (Array.isArray(doc.edges) ? doc.edges : []).map((e) => {
    const edge: CanvasEdge = { id: e.id, source: e.source, target: e.target };
    if (e.sourceHandle) edge.sourceHandle = e.sourceHandle;
    if (e.targetHandle) edge.targetHandle = e.targetHandle;
    return edge;
  });
  return {
    meta: { id: doc.id, name: doc.name, description: doc.description ?? '', version: doc.version },
    nodes,
    edges,
  };
}

// Flow ids the desktop accepts: 1 to 64 of a-z, 0-9, '_' and '-', and neither "ws" nor "run".
export function flowIdProblem(id: string): string | null {
  if (id.length === 0) return 'An id needs at least one character.';
  if (id.length > 64) return `An id has at most 64 characters (this one has ${id.length}).`;
  if (!/^[a-z0-9_-]+$/.test(id)) return 'Use only lowercase letters a–z, digits, "_" and "-".';
  if (id === 'ws' || id === 'run') return `"${id}" is reserved.`;
  return null;
}

export function suggestFlowId(name: string): string {
  const id = name
    .toLowerCase()
    .normalize('NFKD')
    .replace(/[^a-z0-9_-]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 64);
  return id === '' || id === 'ws' || id === 'run' ? 'flow' : id;
}
