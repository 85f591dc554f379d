import { describe, expect, it } from 'vitest';
import { addNode, keyboardPlacement, type Graph } from './edit';
import type { CanvasNode } from './document';

const node = (id: string, type: string, x: number, y: number, extra: Partial<CanvasNode> = {}): CanvasNode => ({
  id,
  type,
  position: { x, y },
  data: { name: id, description: '' },
  ...extra,
});

describe('a node placed from the keyboard', () => {
  const centre = { x: 500, y: 300 };
  it.each<[string, Graph, { x: number; y: number }]>([
    ['goes to the centre of an empty canvas', { nodes: [], edges: [] }, centre],
    ['goes beside the last top-level node near the view', { nodes: [node('a', 'agent', 100, 40, { width: 180 })], edges: [] }, { x: 340, y: 40 }],
    [
      'goes beside a selected agent, which holds nothing',
      { nodes: [node('a', 'agent', 100, 40, { width: 180, selected: true })], edges: [] },
      { x: 340, y: 40 },
    ],
    ['goes to the centre when the drawing lies far to the right', { nodes: [node('a', 'agent', 2000, 40, { width: 180 })], edges: [] }, centre],
    [
      'stacks below what a selected parallel pipeline holds',
      { nodes: [node('p', 'parallel_pipeline', 10, 20, { selected: true }), node('a', 'agent', 5, 5, { parentId: 'p' })], edges: [] },
      { x: 40, y: 160 },
    ],
    [
      'lines up after what a selected linear pipeline holds',
      { nodes: [node('p', 'linear_pipeline', 10, 20, { selected: true }), node('a', 'agent', 5, 5, { parentId: 'p' })], edges: [] },
      { x: 250, y: 80 },
    ],
  ])('%s', (_name, g, at) => {
    expect(keyboardPlacement(g, centre)).toEqual(at);
  });
});

describe('a node added over containers', () => {
  it('nests in the deepest container under the point', () => {
    const g: Graph = {
      nodes: [node('outer', 'linear_pipeline', 0, 0, { width: 600, height: 400 }), node('inner', 'parallel_pipeline', 50, 50, { parentId: 'outer', width: 300, height: 200 })],
      edges: [],
    };
    const { graph, id } = addNode(g, 'agent', 'Agent', { x: 100, y: 100 });
    expect(graph.nodes.find((n) => n.id === id)?.parentId).toBe('inner');
  });

  it('comes back when a loaded document holds a loop of parents', () => {
    const g: Graph = {
      nodes: [node('a', 'linear_pipeline', 0, 0, { parentId: 'b', width: 600, height: 400 }), node('b', 'parallel_pipeline', 0, 0, { parentId: 'a', width: 600, height: 400 })],
      edges: [],
    };
    const { graph, id } = addNode(g, 'agent', 'Agent', { x: 10, y: 10 });
    expect(['a', 'b']).toContain(graph.nodes.find((n) => n.id === id)?.parentId);
  });
});
