// Two flows drawn step by step with the canvas's own edits, as a user draws them. The tests
// check that they become exactly the documents in testdata/, which the desktop's reader is
// tested on as well.
import * as edit from './edit';
import type { NodeData } from './document';

export const READ_FILE_ID = '060e3eab-0580-4c85-bb6b-338848f57245';

function setAgent(g: edit.Graph, id: string, patch: Record<string, unknown>): edit.Graph {
  return {
    ...g,
    nodes: g.nodes.map((n) =>
      n.id === id ? { ...n, data: { ...n.data, agentConfig: { ...n.data.agentConfig, ...patch } } as NodeData } : n,
    ),
  };
}

// A trigger, a planner that may read files, and a writer after it.
export function drawTwoAgents(): edit.Graph {
  let g = edit.starterGraph();
  g = edit.addNode(g, 'agent', 'Planner', { x: 260, y: 140 }).graph;
  g = edit.addNode(g, 'agent', 'Writer', { x: 520, y: 140 }).graph;
  g = edit.addNode(g, 'tool', 'read_file', { x: 262.4, y: 20 }, READ_FILE_ID).graph;
  g = edit.connect(g, { source: 'trigger-1', target: 'agent-1' });
  g = edit.connect(g, { source: 'agent-1', target: 'agent-2' });
  g = edit.connect(g, { source: 'tool-1', target: 'agent-1', sourceHandle: 'tool' });
  g = setAgent(g, 'agent-1', { model: 'local:test-model', systemPrompt: 'Plan the work.' });
  g = setAgent(g, 'agent-2', { model: 'local:test-model', systemPrompt: 'Write it up.', temperature: 0.2 });
  return g;
}

// Two branches side by side, then a writer and a critic in a feedback loop of at most 3 rounds.
export function drawParallelThenLoop(): edit.Graph {
  let g = edit.starterGraph();
  g = edit.addNode(g, 'parallel_pipeline', 'Parallel', { x: 240, y: 60 }).graph;
  g = edit.addNode(g, 'agent', 'Branch B', { x: 270, y: 210 }).graph;
  g = edit.addNode(g, 'agent', 'Branch A', { x: 270, y: 110 }).graph;
  g = edit.addNode(g, 'feedback_loop', 'Feedback Loop', { x: 620, y: 60 }).graph;
  g = edit.addNode(g, 'agent', 'Critic', { x: 860, y: 120 }).graph;
  g = edit.addNode(g, 'agent', 'Writer', { x: 650, y: 120 }).graph;
  g = edit.connect(g, { source: 'trigger-1', target: 'parallel-1' });
  g = edit.connect(g, { source: 'parallel-1', target: 'feedback-loop-1', sourceHandle: 'out' });
  g = {
    ...g,
    nodes: g.nodes.map((n) => (n.id === 'feedback-loop-1' ? { ...n, data: { ...n.data, maxIterations: 3 } } : n)),
  };
  for (const id of ['agent-1', 'agent-2', 'agent-3', 'agent-4']) g = setAgent(g, id, { model: 'local:test-model' });
  g = setAgent(g, 'agent-3', { canStopFeedback: true });
  return g;
}
