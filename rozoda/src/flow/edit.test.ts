import { describe, expect, it } from 'vitest';
import { keyboardPlacement, type Graph } from './edit';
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
