import { describe, expect, it } from 'vitest';
import { fromDocument, initialData, toDocument, flowIdProblem, suggestFlowId, type FlowDocument } from './document';
import * as edit from './edit';
import { drawParallelThenLoop, drawTwoAgents, READ_FILE_ID } from './drawings';
import twoAgents from './testdata/two-agents.json';
import parallelLoop from './testdata/parallel-then-loop.json';

const meta = (id: string, name: string) => ({ id, name, description: '' });

describe('canvas to flow document', () => {
  it('a drawn chain of two agents with a tool becomes exactly the stored document', () => {
    const g = drawTwoAgents();
    const doc = toDocument(meta('two-agents', 'Two agents'), g.nodes, g.edges);
    expect(doc).toEqual(twoAgents);
    // The tool wired into the planner is one of the planner's tools, by its stable id.
    expect(doc.nodes.find((n) => n.id === 'agent-1')?.data.agentConfig?.tools).toEqual([READ_FILE_ID]);
    // The tool's wire has a named handle, so it never heads a chain or orders the roots.
    expect(doc.edges.find((e) => e.source === 'tool-1')?.sourceHandle).toBe('tool');
  });

  it('pipeline members name their pipeline, in the order they stand, and a pipeline hands on through a named handle', () => {
    const g = drawParallelThenLoop();
    const doc = toDocument(meta('parallel-then-loop', 'Parallel then loop'), g.nodes, g.edges);
    expect(doc).toEqual(parallelLoop);
    const members = (p: string) => doc.nodes.filter((n) => n.data.parentPipeline === p).map((n) => n.data.name);
    // Branches are stacked, so top to bottom; a loop's chain runs left to right.
    expect(members('parallel-1')).toEqual(['Branch A', 'Branch B']);
    expect(members('feedback-loop-1')).toEqual(['Writer', 'Critic']);
    expect(doc.edges.find((e) => e.source === 'parallel-1')?.sourceHandle).toBe('out');
  });

  it('a document read back draws the same graph and writes back unchanged', () => {
    for (const stored of [twoAgents, parallelLoop] as FlowDocument[]) {
      const drawn = fromDocument(stored);
      // Parents come before their members, as the canvas needs.
      const seen = new Set<string>();
      for (const n of drawn.nodes) {
        if (n.parentId) expect(seen.has(n.parentId)).toBe(true);
        seen.add(n.id);
      }
      expect(toDocument(drawn.meta, drawn.nodes, drawn.edges)).toEqual(stored);
    }
  });

  it("keeps a stored flow's reasoning format, none included, while a new agent shows separate reasoning", () => {
    const stored = structuredClone(twoAgents) as FlowDocument;
    const agents = stored.nodes.filter((n) => n.type === 'agent');
    agents[0].data.agentConfig!.reasoningFormat = 'none';
    delete agents[1].data.agentConfig!.reasoningFormat;
    const drawn = fromDocument(stored);
    expect(toDocument(drawn.meta, drawn.nodes, drawn.edges)).toEqual(stored);
    expect(initialData('agent', 'Agent 3').agentConfig?.reasoningFormat).toBe('reasoning_content');
  });

  it('keeps settings the canvas does not know, and the snake_case forms the reader accepts', () => {
    const stored: FlowDocument = {
      id: 'x',
      name: 'X',
      description: 'd',
      version: '2.0',
      nodes: [
        {
          id: 'a',
          type: 'agent',
          position: { x: 0, y: 0 },
          data: { name: 'A', agentConfig: { system_prompt: 'keep', model: 'm:1', tools: [{ id: 't', config: { depth: 2 } }] }, extra: 1 },
        },
      ],
      edges: [],
    };
    const drawn = fromDocument(stored);
    expect(toDocument(drawn.meta, drawn.nodes, drawn.edges)).toEqual(stored);
  });

  it('a node whose container is missing is drawn at the top level', () => {
    const stored: FlowDocument = {
      id: 'x',
      name: 'X',
      description: '',
      nodes: [{ id: 'a', type: 'agent', position: { x: 5, y: 6 }, data: { name: 'A', parentPipeline: 'gone' }, parentId: 'gone' }],
      edges: [],
    };
    const drawn = fromDocument(stored);
    expect(drawn.nodes[0].parentId).toBeUndefined();
    const doc = toDocument(drawn.meta, drawn.nodes, drawn.edges);
    expect(doc.nodes[0].data.parentPipeline).toBeUndefined();
    expect(doc.nodes[0].parentId).toBeUndefined();
  });
});

describe('editing the drawing', () => {
  it('moving an agent out of its pipeline drops the membership; into another adopts it', () => {
    let g = drawParallelThenLoop();
    // Branch A to the empty space below everything.
    g = { ...g, nodes: g.nodes.map((n) => (n.id === 'agent-2' ? { ...n, position: { x: 0, y: 600 } } : n)) };
    g = edit.renest(g, 'agent-2');
    let doc = toDocument(meta('m', 'M'), g.nodes, g.edges);
    let moved = doc.nodes.find((n) => n.id === 'agent-2')!;
    expect(moved.data.parentPipeline).toBeUndefined();
    expect(moved.position).toEqual({ x: 240, y: 660 });
    // and into the loop, where it lands between the writer and the critic.
    g = { ...g, nodes: g.nodes.map((n) => (n.id === 'agent-2' ? { ...n, position: { x: 760, y: 130 } } : n)) };
    g = edit.renest(g, 'agent-2');
    doc = toDocument(meta('m', 'M'), g.nodes, g.edges);
    moved = doc.nodes.find((n) => n.id === 'agent-2')!;
    expect(moved.data.parentPipeline).toBe('feedback-loop-1');
    expect(doc.nodes.filter((n) => n.data.parentPipeline === 'feedback-loop-1').map((n) => n.data.name)).toEqual([
      'Writer',
      'Branch A',
      'Critic',
    ]);
  });

  it('removing the last wire of a tool takes the tool off the agent; deleting a pipeline takes its members', () => {
    let g = drawTwoAgents();
    const wire = g.edges.find((e) => e.source === 'tool-1')!;
    g = edit.remove(g, [], [wire.id]);
    expect(g.nodes.find((n) => n.id === 'agent-1')!.data.agentConfig?.tools).toEqual([]);
    const p = drawParallelThenLoop();
    const left = edit.remove(p, ['parallel-1'], []);
    expect(left.nodes.map((n) => n.id).sort()).toEqual(['agent-3', 'agent-4', 'feedback-loop-1', 'trigger-1']);
    expect(left.edges).toEqual([]);
  });

  it('refuses wiring into a trigger, a tool into anything but an agent, and a second identical wire', () => {
    const g = drawTwoAgents();
    expect(edit.canConnect(g, { source: 'agent-1', target: 'trigger-1' })).toBe(false);
    expect(edit.canConnect(g, { source: 'tool-1', target: 'trigger-1' })).toBe(false);
    expect(edit.canConnect(g, { source: 'agent-1', target: 'agent-2' })).toBe(false);
    expect(edit.canConnect(g, { source: 'agent-2', target: 'agent-1' })).toBe(true);
  });

  it('copy and paste give fresh ids, keep nesting and inner wires, and shift the copy', () => {
    const g = drawParallelThenLoop();
    const clip = edit.copy(g, ['parallel-1']);
    const { graph, ids } = edit.paste(g, clip, { x: 40, y: 40 });
    expect(ids).toEqual(['parallel-2', 'agent-5', 'agent-6']);
    const box = graph.nodes.find((n) => n.id === 'parallel-2')!;
    expect(box.position).toEqual({ x: 280, y: 100 });
    expect(graph.nodes.filter((n) => n.parentId === 'parallel-2').map((n) => n.data.name).sort()).toEqual(['Branch A', 'Branch B']);
    expect(graph.nodes).toHaveLength(g.nodes.length + 3);
  });
});

describe('flow ids', () => {
  it.each([
    ['research', null],
    ['a'.repeat(64), null],
    ['', 'An id needs at least one character.'],
    ['a'.repeat(65), 'An id has at most 64 characters (this one has 65).'],
    ['Research', 'Use only lowercase letters a–z, digits, "_" and "-".'],
    ['my flow', 'Use only lowercase letters a–z, digits, "_" and "-".'],
    ['../x', 'Use only lowercase letters a–z, digits, "_" and "-".'],
    ['run', '"run" is reserved.'],
    ['ws', '"ws" is reserved.'],
  ])('%s', (id, problem) => {
    expect(flowIdProblem(id)).toBe(problem);
  });

  it('suggests a valid id from any name', () => {
    expect(suggestFlowId('Review PR #12 (draft)')).toBe('review-pr-12-draft');
    expect(suggestFlowId('Run')).toBe('flow');
    expect(suggestFlowId('ÆØ')).toBe('flow');
    expect(flowIdProblem(suggestFlowId('x'.repeat(100)))).toBeNull();
  });
});

describe('grouping and history', () => {
  it('groups the selected top-level nodes in a box around them, keeping where they stand', () => {
    const g = drawTwoAgents();
    const grouped = edit.group(g, ['agent-1', 'agent-2'])!;
    expect(grouped.id).toBe('group-1');
    const box = grouped.graph.nodes.find((n) => n.id === 'group-1')!;
    expect(box.position).toEqual({ x: 220, y: 100 });
    for (const id of ['agent-1', 'agent-2']) {
      const n = grouped.graph.nodes.find((m) => m.id === id)!;
      expect(n.parentId).toBe('group-1');
      expect(edit.absolutePosition(grouped.graph.nodes, id)).toEqual(g.nodes.find((m) => m.id === id)!.position);
    }
    // A group is a container, not a pipeline: its members are still the flow's own steps.
    const doc = toDocument(meta('g', 'G'), grouped.graph.nodes, grouped.graph.edges);
    expect(doc.nodes.find((n) => n.id === 'agent-1')!.data.parentPipeline).toBeUndefined();
    expect(doc.nodes.find((n) => n.id === 'agent-1')!.parentId).toBe('group-1');
  });

  it('undo and redo walk the recorded edits; a new edit drops what was undone', async () => {
    const { History } = await import('./history');
    const h = new History<number>();
    h.record(1);
    h.record(2);
    expect(h.undo(3)).toBe(2);
    expect(h.undo(2)).toBe(1);
    expect(h.undo(1)).toBeNull();
    expect(h.redo(1)).toBe(2);
    h.record(2);
    expect(h.canRedo).toBe(false);
    expect(h.undo(5)).toBe(2);
  });
});
