import { describe, expect, it } from 'vitest';
import { initialRun, nodeStatus, runReducer, type RunAction, type RunEvent, type RunState } from './reducer';
import recorded from './testdata/parallel-branch-fails.json';

const items = recorded as { at: number; event: RunEvent }[];

function play(batches: { at: number; event: RunEvent }[][], before: RunAction[] = [{ type: 'start' }]): RunState {
  let s = initialRun;
  for (const a of before) s = runReducer(s, a);
  for (const b of batches) s = runReducer(s, { type: 'events', items: b });
  return s;
}

describe('run view state from a recorded run', () => {
  it('a chain, then a parallel group whose failing branch abandons the other', () => {
    const s = play([items]);
    expect(s.phase).toBe('ended');
    expect(s.lane).toBe('in-process');
    expect(s.result).toEqual({ status: 'Failed', output: 'LLM error: HTTP 500: upstream down' });
    expect(s.endedAt).toBe(190);

    const planner = s.agents.planner;
    expect(planner.status).toBe('done');
    expect(planner.output).toBe('Done.');
    expect(planner.durationMs).toBe(147);
    // What was streamed, in order: reasoning, text, the tool call, then the second reply (which
    // came whole, without deltas).
    expect(planner.segments).toEqual([
      { kind: 'reasoning', text: 'The file first.' },
      { kind: 'text', text: 'I will read it.' },
      { kind: 'tool', seq: 0 },
      { kind: 'text', text: 'Done.' },
    ]);
    expect(planner.tools).toEqual([
      {
        seq: 0,
        tool: 'read_file',
        args: '{"path":"notes.txt"}',
        startedAt: 101,
        endedAt: 120,
        result: '<b>not markup</b>',
        success: true,
        durationMs: 19,
      },
    ]);
    expect(planner.llmCalls.map((c) => [c.step, c.startedAt, c.endedAt])).toEqual([
      [1, 5, 100],
      [2, 121, 150],
    ]);
    // Tokens per agent and per run; a reply without a total counts input plus output; cost where
    // the server reported it.
    expect(planner.usage).toEqual({ input: 250, output: 30, total: 280, reasoning: 0, cost: 0.001, calls: 2 });
    // The run's calls count the branches' too: each started one, though neither reported usage.
    expect(s.usage).toEqual({ ...planner.usage, calls: 4 });
    expect([s.agents.a.usage.calls, s.agents.b.usage.calls]).toEqual([1, 1]);

    expect(s.agents.b.status).toBe('failed');
    expect(s.agents.b.error).toBe('LLM error: HTTP 500: upstream down');
    expect(s.agents.a.status).toBe('abandoned');
    expect(s.agents.a.endedAt).toBe(182);
    expect(s.agents.a.llmCalls[0].endedAt).toBe(182);
    expect(s.agents.a.segments).toEqual([{ kind: 'text', text: 'half an ans' }]);
    expect(s.pipelines.par).toMatchObject({ status: 'failed', kind: 'ParallelPipeline', startedAt: 154, endedAt: 182 });
    expect(s.pipelines.flow.status).toBe('failed');

    expect(['planner', 'par', 'a', 'b', 'trigger', 'flow'].map((id) => nodeStatus(s, id))).toEqual([
      'done',
      'failed',
      'abandoned',
      'failed',
      null,
      'failed',
    ]);
    // Lanes in the order things first reported.
    expect(s.lanes.map((l) => l.id)).toEqual(['flow', 'planner', 'par', 'a', 'b']);
  });

  it('gives the same state however the events are batched into frames', () => {
    const whole = play([items]);
    const single = play(items.map((i) => [i]));
    const uneven = play([items.slice(0, 7), items.slice(7, 8), items.slice(8, 25), items.slice(25)]);
    expect(single).toEqual(whole);
    expect(uneven).toEqual(whole);
  });

  it('keeps an earlier state unchanged (agents not touched by a batch keep their identity)', () => {
    const before = play([items.slice(0, 16)]);
    const copy = structuredClone(before);
    const after = runReducer(before, { type: 'events', items: items.slice(16, 20) });
    expect(before).toEqual(copy);
    expect(after.agents.planner).toBe(before.agents.planner);
  });

  it('a stopped run: Stop answers at once, and the view shows when the run really ended', () => {
    const started = play([items.slice(0, 9)]);
    const stopping = runReducer(started, { type: 'stop-requested', at: 75 });
    expect(stopping.phase).toBe('stopping');
    expect(stopping.stopRequestedAt).toBe(75);
    const ended = runReducer(stopping, {
      type: 'events',
      items: [
        { at: 98, event: { type: 'LlmDelta', node_id: 'planner', node_type: 'agent', delta_type: 'message', content: '!' } },
        { at: 130, event: { type: 'RunError', error: 'Flow cancelled' } },
      ],
    });
    expect(ended.phase).toBe('ended');
    expect(ended.endedAt).toBe(130);
    expect(ended.error).toBe('Flow cancelled');
    expect(ended.agents.planner.status).toBe('stopped');
    expect(ended.pipelines.flow.status).toBe('stopped');
    expect(nodeStatus(ended, 'planner')).toBe('stopped');
    // The call stopped in the middle, after it had streamed text, is a call made.
    expect(ended.agents.planner.segments.length).toBeGreaterThan(0);
    expect([ended.agents.planner.usage.calls, ended.usage.calls]).toEqual([1, 1]);
  });

  it('nothing after the end event changes the view', () => {
    const ended = play([items]);
    const later = runReducer(ended, {
      type: 'events',
      items: [{ at: 500, event: { type: 'LlmDelta', node_id: 'a', node_type: 'agent', delta_type: 'message', content: 'late' } }],
    });
    expect(later.agents).toEqual(ended.agents);
    expect(later.endedAt).toBe(190);
  });

  it('a refused start shows the desktop text and no run', () => {
    const s = play([], [{ type: 'start' }, { type: 'start-failed', error: 'an agent node has no model selected' }]);
    expect(s.phase).toBe('ended');
    expect(s.startError).toBe('an agent node has no model selected');
    expect(s.lanes).toEqual([]);
  });

  it('events that arrive before the start call answers still count, and Stop before the answer is kept', () => {
    let s = runReducer(initialRun, { type: 'start' });
    s = runReducer(s, { type: 'events', items: items.slice(0, 3) });
    expect(s.phase).toBe('running');
    s = runReducer(s, { type: 'stop-requested', at: 4 });
    s = runReducer(s, { type: 'started', runId: 'r-1' });
    expect(s.runId).toBe('r-1');
    expect(s.phase).toBe('stopping');
  });

  it('no node reads "waiting" once the run is over, however it ended, nor "stopped" when it never ran', () => {
    const cancelled: RunEvent = { type: 'RunError', error: 'Flow cancelled' };
    const cases: { what: string; actions: RunAction[]; writer: string | null }[] = [
      { what: 'live', actions: [{ type: 'start' }, { type: 'started', runId: 'r' }, { type: 'events', items: items.slice(0, 3) }], writer: 'waiting' },
      {
        what: 'stopped',
        actions: [{ type: 'start' }, { type: 'events', items: items.slice(0, 3) }, { type: 'stop-requested', at: 9 }, { type: 'events', items: [{ at: 20, event: cancelled }] }],
        writer: null,
      },
      { what: 'failed', actions: [{ type: 'start' }, { type: 'events', items }], writer: null },
      { what: 'never started', actions: [{ type: 'start' }, { type: 'start-failed', error: 'cannot read x' }], writer: null },
      {
        what: 'stopped before it started',
        actions: [{ type: 'start' }, { type: 'stop-requested', at: 1 }, { type: 'start-failed', error: 'cannot read x' }],
        writer: null,
      },
      {
        what: 'completed',
        actions: [{ type: 'start' }, { type: 'events', items: [{ at: 5, event: { type: 'RunResult', status: 'Completed', output: 'ok' } }] }],
        writer: null,
      },
    ];
    for (const c of cases) {
      const s = play([], c.actions);
      expect([c.what, nodeStatus(s, 'writer')]).toEqual([c.what, c.writer]);
    }
  });

  it('a node that took no part in the run shows no state of it, live or over', () => {
    const cancelled: RunEvent = { type: 'RunError', error: 'Flow cancelled' };
    const started: RunAction[] = [{ type: 'start', members: ['planner', 'writer'] }, { type: 'events', items: items.slice(0, 3) }];
    const live = play([], started);
    // The run's own nodes: the one that reported runs, the one not reached yet waits.
    expect([nodeStatus(live, 'planner'), nodeStatus(live, 'writer'), nodeStatus(live, 'added-later')]).toEqual(['running', 'waiting', null]);
    const stopped = play([], [...started, { type: 'stop-requested', at: 9 }, { type: 'events', items: [{ at: 20, event: cancelled }] }]);
    expect([nodeStatus(stopped, 'planner'), nodeStatus(stopped, 'writer'), nodeStatus(stopped, 'added-later')]).toEqual(['stopped', null, null]);
  });
});
