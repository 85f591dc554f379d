import { describe, expect, it } from 'vitest';
import { checkDocument, countProblem, modelPicksOf, realProblem } from './check';
import { numberValue } from '../Inspector';
import type { FlowDocument } from './document';

// The texts are the desktop reader's own, so a field shows what a run would be refused with.
describe('number settings as the reader takes them', () => {
  it.each<[unknown, string | null]>([
    [50, null],
    [0, null],
    [4294967295, null],
    [4294967296, 'invalid u32'],
    [-1, 'invalid u32'],
    [5.5, 'invalid u32'],
    ['12', null],
    ['+7', null],
    ['007', null],
    ['', 'cannot parse integer from empty string'],
    ['+', 'invalid digit found in string'],
    ['-1', 'invalid digit found in string'],
    [' 1', 'invalid digit found in string'],
    ['12a', 'invalid digit found in string'],
    ['4294967296', 'number too large to fit in target type'],
    ['4294967296x', 'invalid digit found in string'],
    [true, 'expected number or string'],
    [null, 'expected number or string'],
  ])('count %j', (v, text) => expect(countProblem(v)).toBe(text));

  it.each<[unknown, string | null]>([
    [0.7, null],
    [null, null],
    ['0.5', null],
    ['.5', null],
    ['5.', null],
    ['-1e3', null],
    ['inf', null],
    ['-Infinity', null],
    ['NaN', null],
    ['', 'cannot parse float from empty string'],
    ['warm', 'invalid float literal'],
    ['1,5', 'invalid float literal'],
    [' 1', 'invalid float literal'],
    [false, 'expected number or string'],
  ])('real %j', (v, text) => expect(realProblem(v)).toBe(text));

  it('what the user types: plain numbers become numbers, anything else stays text for the reader', () => {
    expect(numberValue('12')).toBe(12);
    expect(numberValue('0.25')).toBe(0.25);
    expect(numberValue(' 3 ')).toBe(3);
    expect(numberValue('')).toBeUndefined();
    expect(numberValue('12 steps')).toBe('12 steps');
    expect(numberValue('007')).toBe('007');
  });
});

describe('problems before a run', () => {
  const doc = (nodes: FlowDocument['nodes']): FlowDocument => ({ id: 'f', name: 'F', description: '', nodes, edges: [] });

  it('names the node and field of each problem, and the missing project when tools are declared', () => {
    const problems = checkDocument(
      doc([
        { id: 'a', type: 'agent', position: { x: 0, y: 0 }, data: { name: 'A', agentConfig: { maxSteps: 'ten', tools: ['t'] } } },
        { id: 'b', type: 'agent', position: { x: 0, y: 0 }, data: { name: 'B', agentConfig: { model: 'x:y', temperature: 'hot' } } },
        { id: 'l', type: 'feedback_loop', position: { x: 0, y: 0 }, data: { name: 'L', maxIterations: -2 } },
      ]),
      null,
    );
    expect(problems).toEqual([
      { nodeId: 'a', field: 'maxSteps', text: 'invalid digit found in string' },
      { nodeId: 'a', field: 'model', text: 'an agent node has no model selected' },
      { nodeId: 'b', field: 'temperature', text: 'invalid float literal' },
      { nodeId: 'l', field: 'maxIterations', text: 'invalid u32' },
      {
        nodeId: null,
        field: 'project',
        text: "this flow's agents declare tools but no project is open — open the project the tools should run in, then run again",
      },
    ]);
  });

  it('does not tell a flow that was never run to run again', () => {
    const tools = doc([{ id: 'a', type: 'agent', position: { x: 0, y: 0 }, data: { name: 'A', agentConfig: { model: 'x:y', tools: ['t'] } } }]);
    expect(checkDocument(tools, null, false)).toEqual([
      { nodeId: null, field: 'project', text: "this flow's agents declare tools but no project is open — open the project the tools should run in" },
    ]);
    expect(checkDocument(tools, null, true)[0].text).toMatch(/, then run again$/);
    expect(checkDocument(tools, '/some/project', false)).toEqual([]);
  });

  it('a refused flow is remembered by its picks and its first agent without a model', () => {
    expect(
      modelPicksOf(
        doc([
          { id: 't', type: 'message_trigger', position: { x: 0, y: 0 }, data: { name: 'T' } },
          { id: 'a', type: 'agent', position: { x: 0, y: 0 }, data: { name: 'A', agentConfig: { model: 'ocal:llama' } } },
          { id: 'b', type: 'agent', position: { x: 0, y: 0 }, data: { name: '', agentConfig: { model: null } } },
          { id: 'c', type: 'agent', position: { x: 0, y: 0 }, data: { name: 'C', agentConfig: { model: '' } } },
        ]),
      ),
    ).toEqual({ picks: ['ocal:llama'], unmodelled: 'b' });
  });

  it('a model picked in the payload or on the node itself counts', () => {
    const problems = checkDocument(
      doc([
        { id: 'a', type: 'agent', position: { x: 0, y: 0 }, data: { name: 'A', payload: { model: 'p:m' } } },
        { id: 'b', type: 'agent', position: { x: 0, y: 0 }, data: { name: 'B', model: 'p:m' } },
      ]),
    );
    expect(problems).toEqual([]);
  });
});
