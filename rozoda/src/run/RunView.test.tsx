import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { AgentCard, CUT_AT, refusalModels, RunSummary, RunTabs, textBlocks } from './RunView';
import { initialRun, runReducer, type RunEvent } from './reducer';
import recorded from './testdata/parallel-branch-fails.json';

afterEach(cleanup);

const markup = '<img src=x onerror="window.hacked=1"><script>window.hacked=2</script><b>bold</b>';

function runWith(events: RunEvent[]) {
  let s = runReducer(initialRun, { type: 'start' });
  s = runReducer(s, { type: 'events', items: events.map((event, i) => ({ event, at: i })) });
  return s;
}

describe('text from models, tools and the desktop is shown as text', () => {
  it('markup in streamed text, reasoning, tool arguments, results and errors stays text', () => {
    const s = runWith([
      { type: 'AgentInit', node_id: 'x', name: markup, provider: '', model_id: markup },
      { type: 'BeforeLlmCall', node_id: 'x', step: 1 },
      { type: 'LlmDelta', node_id: 'x', delta_type: 'reasoning', content: markup },
      { type: 'LlmDelta', node_id: 'x', delta_type: 'message', content: markup },
      { type: 'BeforeToolCall', node_id: 'x', tool_name: markup, tool_args: markup },
      { type: 'AfterToolCall', node_id: 'x', tool_name: markup, result: markup, success: false, duration_ms: 1 },
      { type: 'AgentError', node_id: 'x', name: markup, error: markup },
      { type: 'RunResult', status: 'Failed', output: markup },
    ]);
    const { container } = render(<RunTabs run={s} now={10} log={[{ stream: 'stderr', line: markup }]} />);
    expect(container.querySelector('img, script, b')).toBeNull();
    expect(container.textContent).toContain(markup);
    expect((window as unknown as { hacked?: number }).hacked).toBeUndefined();
    for (const tab of ['Timeline', 'Tool calls', 'Usage', 'Server log']) {
      fireEvent.click(screen.getByRole('tab', { name: tab }));
      expect(container.querySelector('img, script, b')).toBeNull();
    }
  });

  it('a long tool result is cut, with a way to see all of it', () => {
    const long = 'x'.repeat(CUT_AT + 500);
    const s = runWith([
      { type: 'AgentInit', node_id: 'x', name: 'X' },
      { type: 'BeforeToolCall', node_id: 'x', tool_name: 'read_file', tool_args: '{}' },
      { type: 'AfterToolCall', node_id: 'x', tool_name: 'read_file', result: long, success: true, duration_ms: 3 },
    ]);
    const { container } = render(<AgentCard agent={s.agents.x} />);
    expect(container.textContent).not.toContain(long);
    fireEvent.click(screen.getByRole('button', { name: /Show all \(2,500 characters\)/ }));
    expect(container.textContent).toContain(long);
  });
});

describe('the run view of a recorded run', () => {
  it('shows each agent with its state, the abandoned branch dimmed, the failure and the result', () => {
    const items = recorded as { at: number; event: RunEvent }[];
    let s = runReducer(initialRun, { type: 'start' });
    s = runReducer(s, { type: 'events', items });
    const { container } = render(<RunTabs run={s} now={190} log={[]} />);
    const cards = [...container.querySelectorAll('[data-testid="agent-card"]')];
    expect(cards.map((c) => [c.getAttribute('data-agent'), c.className])).toEqual([
      ['Planner', 'agent-card agent-done'],
      ['A', 'agent-card agent-abandoned'],
      ['B', 'agent-card agent-failed'],
    ]);
    expect(screen.getByTestId('run-result').textContent).toContain('Failed');
    fireEvent.click(screen.getByRole('tab', { name: 'Timeline' }));
    // One lane per pipeline and per agent, with a bar per model call and per tool call.
    expect(container.querySelectorAll('.tl-row:not(.tl-axis)')).toHaveLength(5);
    expect(container.querySelectorAll('rect.tl-llm')).toHaveLength(4);
    expect(container.querySelectorAll('rect.tl-tool')).toHaveLength(1);
    fireEvent.click(screen.getByRole('tab', { name: 'Usage' }));
    expect(container.querySelector('tfoot')?.textContent).toContain('$0.0010');
  });
});

describe('a run the desktop refused', () => {
  it.each([
    [`model "local2:x" is neither a connected provider's model nor in custom-models.json — was it removed from your Kestrova models?`, true],
    ['cannot read /home/u/.kestrova/USER/custom-models.json: No such file or directory (os error 2)', true],
    ['provider "local" is missing "api_key"', true],
    ["this flow's agents declare tools but no project is open — open the project the tools should run in, then run again", false],
  ])('%s', (text, help) => {
    const s = runReducer(runReducer(initialRun, { type: 'start' }), { type: 'start-failed', error: text });
    render(<RunTabs run={s} now={0} log={[]} />);
    expect(screen.getByTestId('start-error').textContent).toBe(text);
    expect(screen.queryByTestId('binding-help') !== null).toBe(help);
    if (help) expect(screen.getByTestId('binding-help').textContent).toContain('~/.kestrova/USER/providers.json');
  });
});

describe('a flow that failed with its agent', () => {
  it('says the error once, in the agent’s card', () => {
    const error = 'LLM error: HTTP request failed: nothing answers at http://127.0.0.1:9 — check that the model server is running and the endpoint address is right';
    const s = runWith([
      { type: 'AgentInit', node_id: 'a', name: 'Planner' },
      { type: 'AgentError', node_id: 'a', name: 'Planner', error },
      { type: 'RunResult', status: 'Failed', output: error },
    ]);
    const { container } = render(<RunTabs run={s} now={10} log={[]} />);
    expect(container.textContent!.split(error).length - 1).toBe(1);
    expect(screen.getByTestId('run-result').textContent).toContain('The error of Planner, shown above.');
    // Another failure text stays in the result.
    cleanup();
    const other = runWith([
      { type: 'AgentInit', node_id: 'a', name: 'Planner' },
      { type: 'AgentError', node_id: 'a', name: 'Planner', error },
      { type: 'RunResult', status: 'Failed', output: 'a branch failed' },
    ]);
    render(<RunTabs run={other} now={10} log={[]} />);
    expect(screen.getByTestId('run-result').textContent).toContain('a branch failed');
  });
});

describe('a run without providers.json', () => {
  it('says what to write there and shows no fault for the optional custom-models.json', () => {
    const text = 'cannot read /home/u/.kestrova/USER/custom-models.json: No such file or directory (os error 2)';
    const missing = (file: string) => ({ file, state: 'missing' as const, problem: `cannot read ${file}: No such file or directory (os error 2)` });
    const sources = {
      providers: { ...missing('/home/u/.kestrova/USER/providers.json'), kinds: [] },
      customModels: { ...missing('/home/u/.kestrova/USER/custom-models.json'), ids: [] },
    };
    const s = runReducer(runReducer(initialRun, { type: 'start' }), { type: 'start-failed', error: text });
    render(<RunTabs run={s} now={0} log={[]} models={{ picks: ['local:q'], sources }} />);
    expect(screen.getByTestId('binding-advice').textContent).toMatch(/^providers\.json is missing: the model "local:q" needs a provider/);
    expect(screen.queryByTestId('start-error')).toBeNull();
    expect(screen.getByTestId('start-failure').textContent).not.toContain('cannot read');
  });
});

describe('streamed text blocks', () => {
  it('cut after a line end or a space, and joined give the text back', () => {
    const words = Array.from({ length: 900 }, (_, i) => `w${i}`).join(' ');
    const withLines = Array.from({ length: 300 }, (_, i) => `line ${i} of the answer`).join('\n');
    for (const text of [words, withLines, 'x'.repeat(5000), 'short', '']) {
      const blocks = textBlocks(text);
      expect(blocks.join('')).toBe(text);
      for (const b of blocks.slice(0, -1)) expect(b.length).toBeLessThanOrEqual(1024);
    }
    expect(textBlocks(words).slice(0, -1).every((b) => b.endsWith(' '))).toBe(true);
    expect(textBlocks(withLines).slice(0, -1).every((b) => b.endsWith('\n'))).toBe(true);
    // Earlier blocks stay the same while the text grows.
    expect(textBlocks(words + ' more').slice(0, -2)).toEqual(textBlocks(words).slice(0, -2));
  });
});

describe('the advice for a refused run after the flow changed', () => {
  const text = 'cannot read /home/u/.kestrova/USER/custom-models.json: No such file or directory (os error 2)';
  const sources = {
    providers: { file: '/home/u/.kestrova/USER/providers.json', state: 'ok' as const, problem: null, kinds: ['local'] },
    customModels: { file: '/home/u/.kestrova/USER/custom-models.json', state: 'missing' as const, problem: 'missing', ids: [] },
  };
  const refused = { picks: ['ocal:llama'], unmodelled: null };
  const shown = (now: { picks: string[]; unmodelled: string | null }) => {
    const s = runReducer(runReducer(initialRun, { type: 'start' }), { type: 'start-failed', error: text, refused });
    expect(s.refused).toEqual(refused);
    render(<RunTabs run={s} now={0} log={[]} models={refusalModels(s.refused, now, sources)} />);
    const said = screen.getByTestId('start-failure').textContent;
    cleanup();
    return said;
  };

  it('names the refused pick while the flow is as it was refused', () => {
    expect(shown(refused)).toContain('providers.json has no provider "ocal": the model "ocal:llama" needs a provider');
  });

  it.each([
    ['the pick corrected', { picks: ['local:llama'], unmodelled: null }],
    ['the pick emptied', { picks: [], unmodelled: 'Agent 1' }],
    ['another agent added without a model', { picks: ['ocal:llama'], unmodelled: 'Agent 2' }],
  ])('withdraws the advice, keeping the refusal, with %s', (_name, now) => {
    const said = shown(now);
    expect(said).not.toContain('no provider "local"');
    expect(said).not.toContain('needs a provider');
    expect(said).toContain(text);
  });

  it('draws the advice from the flow as it is when no refusal is kept', () => {
    expect(refusalModels(null, { picks: ['a:b'], unmodelled: 'X' }, sources)).toEqual({ picks: ['a:b'], sources, unmodelled: 'X' });
  });
});

describe('a stop the user asked for', () => {
  it.each<[string, RunEvent]>([
    ['ended with the desktop\'s cancel error', { type: 'RunError', error: 'Flow cancelled' }],
    ['ended with a result that is not complete', { type: 'RunResult', status: 'Cancelled', output: 'Flow cancelled' }],
  ])('shows a neutral stopped state when %s', (_name, end) => {
    let s = runReducer(initialRun, { type: 'start' });
    s = runReducer(s, { type: 'started', runId: 'r' });
    s = runReducer(s, { type: 'events', items: [{ at: 1, event: { type: 'AgentInit', node_id: 'a', name: 'A' } }] });
    s = runReducer(s, { type: 'stop-requested', at: 2 });
    s = runReducer(s, { type: 'events', items: [{ at: 3, event: end }] });
    const { container } = render(<RunTabs run={s} now={10} log={[]} />);
    expect(container.querySelector('.error-text, .final-Failed, [role="alert"]')).toBeNull();
    expect(container.textContent).toContain('Stopped');
  });
});

describe('a refusal whose cause was mended', () => {
  it('is shown as past: no alarm, no help for mending it, the desktop text kept as what happened', () => {
    let s = runReducer(initialRun, { type: 'start' });
    s = runReducer(s, { type: 'start-failed', error: 'cannot read the project folder /gone' });
    const refused = { picks: [], sources: null };
    const { rerender } = render(<RunTabs run={s} now={0} log={[]} models={refused} />);
    expect(screen.getByTestId('start-failure').getAttribute('role')).toBe('alert');
    rerender(<RunTabs run={s} now={0} log={[]} models={{ ...refused, past: true }} />);
    const box = screen.getByTestId('start-failure');
    expect(box.dataset.past).toBe('true');
    expect(box.querySelector('[role="alert"], .error-text, [data-testid="binding-help"]')).toBeNull();
    expect(box.textContent).toContain('cannot read the project folder /gone');
    expect(document.querySelector('[role="alert"]')).toBeNull();
  });

  it('says in the status that the last run did not start, marked as past', () => {
    let s = runReducer(initialRun, { type: 'start' });
    s = runReducer(s, { type: 'start-failed', error: 'x' });
    const { rerender } = render(<RunSummary run={s} now={0} />);
    expect(screen.getByText('The run did not start.').className).toBe('bad');
    rerender(<RunSummary run={s} now={0} past />);
    expect(screen.getByTestId('start-past').textContent).toBe('The last run did not start.');
    expect(screen.getByTestId('start-past').className).toBe('muted');
  });
});
