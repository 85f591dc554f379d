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
  const view = { x: 0, y: 0, width: 1000, height: 600 };
  it.each<[string, Graph, { x: number; y: number }, boolean]>([
    ['goes to the middle of an empty view', { nodes: [], edges: [] }, { x: 400, y: 260 }, true],
    ['goes beside the last top-level node when that is in view', { nodes: [node('a', 'agent', 100, 40, { width: 180 })], edges: [] }, { x: 340, y: 40 }, true],
    [
      'goes beside a selected agent, which holds nothing',
      { nodes: [node('a', 'agent', 100, 40, { width: 180, selected: true })], edges: [] },
      { x: 340, y: 40 },
      true,
    ],
    [
      'goes below the last node, not left of it, when the spot beside it is out of view',
      { nodes: [node('a', 'agent', 700, 40, { width: 180, height: 70 })], edges: [] },
      { x: 820, y: 140 },
      true,
    ],
    [
      'goes beside the last node, to be brought into view, rather than left of it (its wire would loop back)',
      { nodes: [node('a', 'agent', 900, 40, { width: 180 })], edges: [] },
      { x: 1140, y: 40 },
      false,
    ],
    [
      'takes the clear spot nearest the middle, clear of the node there',
      { nodes: [node('m', 'agent', 400, 250, { width: 180, height: 70 }), node('z', 'agent', 2000, 0, { width: 180 })], edges: [] },
      { x: 400, y: 360 },
      true,
    ],
    [
      'stacks below what a selected parallel pipeline holds',
      { nodes: [node('p', 'parallel_pipeline', 10, 20, { selected: true }), node('a', 'agent', 5, 5, { parentId: 'p' })], edges: [] },
      { x: 40, y: 160 },
      true,
    ],
    [
      'lines up after what a selected linear pipeline holds',
      { nodes: [node('p', 'linear_pipeline', 10, 20, { selected: true }), node('a', 'agent', 5, 5, { parentId: 'p' })], edges: [] },
      { x: 250, y: 80 },
      true,
    ],
  ])('%s', (_name, g, at, inView) => {
    expect(keyboardPlacement(g, view)).toEqual({ at, inView });
  });

  it('goes beside the drawing, to be brought into view, when the view has no clear room', () => {
    const g: Graph = { nodes: [node('a', 'agent', 40, 40, { width: 180, height: 70 })], edges: [] };
    expect(keyboardPlacement(g, { x: 0, y: 0, width: 300, height: 150 })).toEqual({ at: { x: 280, y: 40 }, inView: false });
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
