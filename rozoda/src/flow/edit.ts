// Edits of the drawing as plain functions over {nodes, edges}: adding, nesting, wiring, copying.
import {
  CONTAINER_SIZE,
  agentTools,
  depthOf,
  freshId,
  initialData,
  isContainer,
  toolIdOf,
  withAgentTools,
  TOOL_HANDLE,
  type CanvasEdge,
  type CanvasNode,
} from './document';

export interface Graph {
  nodes: CanvasNode[];
  edges: CanvasEdge[];
}

// What a new flow's drawing starts with: its message trigger.
export const starterGraph = (): Graph => ({
  nodes: [{ id: 'trigger-1', type: 'message_trigger', position: { x: 40, y: 160 }, data: { name: 'Message', description: '' } }],
  edges: [],
});

export interface XY {
  x: number;
  y: number;
}

export function absolutePosition(nodes: CanvasNode[], id: string): XY {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  let x = 0;
  let y = 0;
  const seen = new Set<string>();
  for (let n = byId.get(id); n && !seen.has(n.id); n = n.parentId ? byId.get(n.parentId) : undefined) {
    seen.add(n.id);
    x += n.position.x;
    y += n.position.y;
  }
  return { x, y };
}

export function sizeOf(n: CanvasNode): { width: number; height: number } {
  const fallback = CONTAINER_SIZE[n.type] ?? { width: 180, height: 70 };
  return {
    width: n.width ?? n.measured?.width ?? fallback.width,
    height: n.height ?? n.measured?.height ?? fallback.height,
  };
}

function descendants(nodes: CanvasNode[], id: string): Set<string> {
  const out = new Set<string>();
  let grew = true;
  while (grew) {
    grew = false;
    for (const n of nodes) {
      if (n.parentId && (n.parentId === id || out.has(n.parentId)) && !out.has(n.id)) {
        out.add(n.id);
        grew = true;
      }
    }
  }
  return out;
}

// The innermost container under a point of the flow, other than `exclude` and what it holds.
export function containerAt(nodes: CanvasNode[], p: XY, exclude?: string): CanvasNode | undefined {
  const banned = exclude ? new Set([exclude, ...descendants(nodes, exclude)]) : new Set<string>();
  const parents = new Map(nodes.map((n) => [n.id, n.parentId]));
  let best: CanvasNode | undefined;
  let bestDepth = -1;
  for (const n of nodes) {
    if (!isContainer(n.type) || banned.has(n.id)) continue;
    const a = absolutePosition(nodes, n.id);
    const { width, height } = sizeOf(n);
    if (p.x >= a.x && p.x <= a.x + width && p.y >= a.y && p.y <= a.y + height) {
      const depth = depthOf(n.id, parents);
      if (depth > bestDepth) {
        best = n;
        bestDepth = depth;
      }
    }
  }
  return best;
}

// Parents before children, as the canvas requires; otherwise the order is kept.
export function parentsFirst(nodes: CanvasNode[]): CanvasNode[] {
  const ids = new Set(nodes.map((n) => n.id));
  const out: CanvasNode[] = [];
  const placed = new Set<string>();
  let rest = nodes;
  while (rest.length) {
    const next: CanvasNode[] = [];
    for (const n of rest) {
      if (!n.parentId || !ids.has(n.parentId) || placed.has(n.parentId)) {
        out.push(n);
        placed.add(n.id);
      } else next.push(n);
    }
    if (next.length === rest.length) {
      out.push(...next);
      break;
    }
    rest = next;
  }
  return out;
}

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

// Room kept between a placed node and those around it.
const PLACE_GAP = 30;
const PLACE_STEP = 20;

// The size a node of `kind` is drawn at before it is measured.
export function newNodeSize(kind: string): { width: number; height: number } {
  return sizeOf({ id: '', type: kind, position: { x: 0, y: 0 }, data: { name: '', description: '' } });
}

const overlaps = (a: Box, b: Box) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
const inside = (a: Box, b: Box) => a.x >= b.x && a.y >= b.y && a.x + a.width <= b.x + b.width && a.y + a.height <= b.y + b.height;

// Where a node placed without a pointer (a click or Enter on the palette) goes: into the selected
// container, after what it already holds (stacked in a parallel pipeline, in a row elsewhere);
// else somewhere in `visible` (the part of the flow the canvas shows, in flow coordinates) that
// is clear of every other node: beside the last top-level node when there is room, else the clear
// spot nearest the middle of the view. When the view has no clear room, beside the drawing's
// right edge, and `inView` is false so the caller brings it into view.
export function keyboardPlacement(g: Graph, visible: Box, kind = 'agent'): { at: XY; inView: boolean } {
  const box = g.nodes.find((n) => n.selected && isContainer(n.type));
  if (box) {
    const a = absolutePosition(g.nodes, box.id);
    const held = g.nodes.filter((n) => n.parentId === box.id).length;
    const at = box.type === 'parallel_pipeline' ? { x: a.x + 30, y: a.y + 50 + held * 90 } : { x: a.x + 30 + held * 210, y: a.y + 60 };
    return { at, inView: true };
  }
  const size = newNodeSize(kind);
  const taken: Box[] = g.nodes.map((n) => {
    const a = absolutePosition(g.nodes, n.id);
    const s = sizeOf(n);
    return { x: a.x - PLACE_GAP, y: a.y - PLACE_GAP, width: s.width + 2 * PLACE_GAP, height: s.height + 2 * PLACE_GAP };
  });
  const fits = (p: XY) => {
    const b = { ...p, ...size };
    return inside(b, visible) && !taken.some((t) => overlaps(b, t));
  };
  const top = g.nodes.filter((n) => !n.parentId);
  const middle = { x: visible.x + (visible.width - size.width) / 2, y: visible.y + (visible.height - size.height) / 2 };
  // The spot wanted: beside the last top-level node. When that node shows, a spot elsewhere must
  // not lie left of its middle (a wire from it would loop back); the nearest such spot to the one
  // beside it is taken. Else the clear spot nearest the middle of the view.
  let want = middle;
  let leftmost = -Infinity;
  if (top.length) {
    const last = top[top.length - 1];
    const right = top.reduce((m, n) => Math.max(m, n.position.x + sizeOf(n).width), -Infinity);
    const beside = { x: right + 60, y: last.position.y };
    if (fits(beside)) return { at: beside, inView: true };
    const lastBox = { ...last.position, ...sizeOf(last) };
    if (overlaps(lastBox, visible)) {
      want = beside;
      leftmost = last.position.x + lastBox.width / 2;
    }
  }
  let best: XY | null = null;
  let bestDistance = Infinity;
  for (let y = visible.y; y + size.height <= visible.y + visible.height; y += PLACE_STEP) {
    for (let x = visible.x; x + size.width <= visible.x + visible.width; x += PLACE_STEP) {
      const d = Math.hypot(x - want.x, y - want.y);
      if (d < bestDistance && x >= leftmost && fits({ x, y })) {
        best = { x, y };
        bestDistance = d;
      }
    }
  }
  if (best) return { at: { x: Math.round(best.x), y: Math.round(best.y) }, inView: true };
  if (top.length === 0) return { at: { x: Math.round(middle.x), y: Math.round(middle.y) }, inView: true };
  const right = top.reduce((m, n) => Math.max(m, n.position.x + sizeOf(n).width), -Infinity);
  const lowest = top.reduce((m, n) => Math.min(m, n.position.y), Infinity);
  return { at: { x: right + 60, y: lowest }, inView: false };
}

// A new node of `kind` at the flow point `at` (its top-left corner), nested in the container
// under that point when there is one.
export function addNode(
  g: Graph,
  kind: string,
  name: string,
  at: XY,
  toolId?: string,
): { graph: Graph; id: string } {
  const id = freshId(kind, g.nodes.map((n) => n.id));
  const node: CanvasNode = { id, type: kind, position: { ...at }, data: initialData(kind, name, toolId) };
  if (isContainer(kind)) {
    node.width = CONTAINER_SIZE[kind].width;
    node.height = CONTAINER_SIZE[kind].height;
  }
  const parent = kind === 'tool' || kind.endsWith('trigger') ? undefined : containerAt(g.nodes, at);
  if (parent) {
    const pa = absolutePosition(g.nodes, parent.id);
    node.parentId = parent.id;
    node.position = { x: at.x - pa.x, y: at.y - pa.y };
  }
  return { graph: { nodes: parentsFirst([...g.nodes, node]), edges: g.edges }, id };
}

// Moves a node into the container under its centre (or out to the top level), keeping where it
// stands on screen. Nothing changes when its container stays the same.
export function renest(g: Graph, id: string): Graph {
  const node = g.nodes.find((n) => n.id === id);
  if (!node) return g;
  const abs = absolutePosition(g.nodes, id);
  const { width, height } = sizeOf(node);
  const target = node.type === 'tool' ? undefined : containerAt(g.nodes, { x: abs.x + width / 2, y: abs.y + height / 2 }, id);
  if ((target?.id ?? undefined) === (node.parentId ?? undefined)) return g;
  const base = target ? absolutePosition(g.nodes, target.id) : { x: 0, y: 0 };
  const moved: CanvasNode = { ...node, position: { x: abs.x - base.x, y: abs.y - base.y } };
  if (target) moved.parentId = target.id;
  else delete moved.parentId;
  delete moved.extent;
  return { nodes: parentsFirst(g.nodes.map((n) => (n.id === id ? moved : n))), edges: g.edges };
}

export interface Link {
  source: string;
  target: string;
  sourceHandle?: string | null;
  targetHandle?: string | null;
}

// What may be wired: a tool only into an agent, nothing into a trigger, nothing into itself.
export function canConnect(g: Graph, c: Link): boolean {
  if (c.source === c.target) return false;
  const s = g.nodes.find((n) => n.id === c.source);
  const t = g.nodes.find((n) => n.id === c.target);
  if (!s || !t) return false;
  if (t.type.endsWith('trigger') || t.type === 'tool') return false;
  if (s.type === 'tool') return t.type === 'agent';
  if (g.edges.some((e) => e.source === c.source && e.target === c.target)) return false;
  return true;
}

// Wires two nodes. A tool wired into an agent is added to the agent's tools.
export function connect(g: Graph, c: Link): Graph {
  if (!canConnect(g, c)) return g;
  const s = g.nodes.find((n) => n.id === c.source)!;
  const edge: CanvasEdge = { id: freshId('edge', g.edges.map((e) => e.id)), source: c.source, target: c.target };
  if (s.type === 'tool') edge.sourceHandle = TOOL_HANDLE;
  else if (c.sourceHandle) edge.sourceHandle = c.sourceHandle;
  if (c.targetHandle) edge.targetHandle = c.targetHandle;
  let nodes = g.nodes;
  const toolId = s.type === 'tool' ? toolIdOf(s.data) : undefined;
  if (toolId) nodes = nodes.map((n) => (n.id === c.target ? addTool(n, toolId) : n));
  return { nodes, edges: [...g.edges, edge] };
}

export function addTool(n: CanvasNode, toolId: string): CanvasNode {
  const tools = agentTools(n.data);
  return tools.includes(toolId) ? n : { ...n, data: withAgentTools(n.data, [...tools, toolId]) };
}

export function removeTool(n: CanvasNode, toolId: string): CanvasNode {
  const tools = agentTools(n.data);
  return tools.includes(toolId) ? { ...n, data: withAgentTools(n.data, tools.filter((t) => t !== toolId)) } : n;
}

// Removes nodes (with what they hold) and edges. An agent loses a tool whose last wire went.
export function remove(g: Graph, nodeIds: Iterable<string>, edgeIds: Iterable<string>): Graph {
  const goneNodes = new Set(nodeIds);
  for (const id of [...goneNodes]) for (const d of descendants(g.nodes, id)) goneNodes.add(d);
  const goneEdges = new Set(edgeIds);
  for (const e of g.edges) if (goneNodes.has(e.source) || goneNodes.has(e.target)) goneEdges.add(e.id);
  const edges = g.edges.filter((e) => !goneEdges.has(e.id));
  const toolOf = (id: string) => {
    const n = g.nodes.find((m) => m.id === id);
    return n?.type === 'tool' ? toolIdOf(n.data) : undefined;
  };
  let nodes = g.nodes.filter((n) => !goneNodes.has(n.id));
  for (const e of g.edges) {
    if (!goneEdges.has(e.id) || goneNodes.has(e.target)) continue;
    const toolId = toolOf(e.source);
    if (!toolId) continue;
    const stillWired = edges.some((k) => k.target === e.target && toolOf(k.source) === toolId);
    if (!stillWired) nodes = nodes.map((n) => (n.id === e.target ? removeTool(n, toolId) : n));
  }
  return { nodes, edges };
}

export interface Clip {
  nodes: CanvasNode[];
  edges: CanvasEdge[];
}

// The selected nodes with everything they hold, and the edges among them.
export function copy(g: Graph, ids: Iterable<string>): Clip {
  const take = new Set(ids);
  for (const id of [...take]) for (const d of descendants(g.nodes, id)) take.add(d);
  return {
    nodes: g.nodes.filter((n) => take.has(n.id)).map((n) => structuredClone(n)),
    edges: g.edges.filter((e) => take.has(e.source) && take.has(e.target)).map((e) => structuredClone(e)),
  };
}

// Pastes a copy with fresh ids, shifted by `offset`; the pasted nodes come out selected.
export function paste(g: Graph, clip: Clip, offset: XY): { graph: Graph; ids: string[] } {
  const taken = g.nodes.map((n) => n.id);
  const rename = new Map<string, string>();
  for (const n of clip.nodes) {
    const id = freshId(n.type, [...taken, ...rename.values()]);
    rename.set(n.id, id);
  }
  const pasted = clip.nodes.map((n) => {
    const copyNode: CanvasNode = { ...structuredClone(n), id: rename.get(n.id)!, selected: true };
    if (n.parentId && rename.has(n.parentId)) copyNode.parentId = rename.get(n.parentId);
    else {
      delete copyNode.parentId;
      copyNode.position = { x: n.position.x + offset.x, y: n.position.y + offset.y };
      if (n.parentId) {
        // Pasted out of its container: keep where it would stand on the canvas.
        const pa = absolutePosition(g.nodes, n.parentId);
        copyNode.position = { x: copyNode.position.x + pa.x, y: copyNode.position.y + pa.y };
      }
    }
    return copyNode;
  });
  const edgeIds = g.edges.map((e) => e.id);
  const edges = clip.edges.map((e) => {
    const id = freshId('edge', edgeIds);
    edgeIds.push(id);
    return { ...e, id, source: rename.get(e.source)!, target: rename.get(e.target)!, selected: false };
  });
  const nodes = g.nodes.map((n) => (n.selected ? { ...n, selected: false } : n));
  return { graph: { nodes: parentsFirst([...nodes, ...pasted]), edges: [...g.edges, ...edges] }, ids: [...rename.values()] };
}

// Puts the selected top-level nodes into a new group box around them.
export function group(g: Graph, ids: string[]): { graph: Graph; id: string } | null {
  const members = g.nodes.filter((n) => ids.includes(n.id) && !n.parentId);
  if (members.length === 0) return null;
  const pad = 40;
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const n of members) {
    const { width, height } = sizeOf(n);
    minX = Math.min(minX, n.position.x);
    minY = Math.min(minY, n.position.y);
    maxX = Math.max(maxX, n.position.x + width);
    maxY = Math.max(maxY, n.position.y + height);
  }
  const id = freshId('group', g.nodes.map((n) => n.id));
  const box: CanvasNode = {
    id,
    type: 'group',
    position: { x: minX - pad, y: minY - pad },
    data: initialData('group', 'Group'),
    width: maxX - minX + 2 * pad,
    height: maxY - minY + 2 * pad,
  };
  const nodes = g.nodes.map((n) =>
    members.includes(n) ? { ...n, parentId: id, position: { x: n.position.x - box.position.x, y: n.position.y - box.position.y } } : n,
  );
  return { graph: { nodes: parentsFirst([box, ...nodes]), edges: g.edges }, id };
}

