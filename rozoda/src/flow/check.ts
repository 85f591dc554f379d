// The checks the desktop makes before a run, done on the page so a problem shows at its node and
// field while the user edits. The texts are the desktop's own, word for word.
import { agentTools, type FlowDocument } from './document';

export interface Problem {
  nodeId: string | null;
  field: string | null;
  text: string;
}

const U32_MAX = 4294967295;

// A count written as a number or as a string (maxSteps, maxIterations).
export function countProblem(value: unknown): string | null {
  if (typeof value === 'number') {
    return Number.isInteger(value) && value >= 0 && value <= U32_MAX && !Object.is(value, -0) ? null : 'invalid u32';
  }
  if (typeof value === 'string') {
    if (value === '') return 'cannot parse integer from empty string';
    const digits = value.startsWith('+') ? value.slice(1) : value;
    if (digits === '' || !/^[0-9]+$/.test(digits)) return 'invalid digit found in string';
    return Number(digits) > U32_MAX ? 'number too large to fit in target type' : null;
  }
  return 'expected number or string';
}

// A real written as a number or as a string (temperature).
export function realProblem(value: unknown): string | null {
  if (value === null || typeof value === 'number') return null;
  if (typeof value === 'string') {
    if (value === '') return 'cannot parse float from empty string';
    const decimal = /^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$/;
    const word = /^[+-]?(inf|infinity|nan)$/i;
    return decimal.test(value) || word.test(value) ? null : 'invalid float literal';
  }
  return 'expected number or string';
}

// The model pick as the desktop finds it on an agent node.
export function modelPick(data: Record<string, unknown> | undefined): string | null {
  if (!data) return null;
  const fromConfig = (data.agentConfig as Record<string, unknown> | null | undefined)?.model;
  const fromPayload = (data.payload as Record<string, unknown> | null | undefined)?.model;
  for (const v of [fromConfig, fromPayload, data.model]) if (typeof v === 'string' && v !== '') return v;
  return null;
}

const NO_PROJECT =
  "this flow's agents declare tools but no project is open — open the project the tools should run in, then run again";
// Said of a flow that has not been run: there is nothing to run again.
const NO_PROJECT_YET = "this flow's agents declare tools but no project is open — open the project the tools should run in";

// What a run's refusal to bind a model is about: the agents' model picks and the name of the
// first agent that has none (as the desktop meets them).
export interface ModelPicks {
  picks: string[];
  unmodelled: string | null;
}
export function modelPicksOf(doc: FlowDocument): ModelPicks {
  const agents = doc.nodes.filter((n) => n.type === 'agent');
  const picks = agents.map((n) => n.data.agentConfig?.model).filter((m): m is string => typeof m === 'string' && m !== '');
  const missing = agents.find((n) => !modelPick(n.data as Record<string, unknown>));
  return { picks, unmodelled: missing ? (typeof missing.data.name === 'string' && missing.data.name) || missing.id : null };
}

// Problems of a document, in the order the desktop would meet them. `everRun`: whether the flow
// has been run (and so can be run again).
export function checkDocument(doc: FlowDocument, project: string | null = null, everRun = true): Problem[] {
  const out: Problem[] = [];
  for (const node of doc.nodes) {
    const data = node.data;
    if (data.maxIterations !== undefined && data.maxIterations !== null) {
      const p = countProblem(data.maxIterations);
      if (p) out.push({ nodeId: node.id, field: 'maxIterations', text: p });
    }
    const config = data.agentConfig;
    if (config) {
      if (config.maxSteps !== undefined) {
        const p = countProblem(config.maxSteps);
        if (p) out.push({ nodeId: node.id, field: 'maxSteps', text: p });
      }
      if (config.temperature !== undefined) {
        const p = realProblem(config.temperature);
        if (p) out.push({ nodeId: node.id, field: 'temperature', text: p });
      }
    }
    if (node.type === 'agent' && !modelPick(data as Record<string, unknown>)) {
      out.push({ nodeId: node.id, field: 'model', text: 'an agent node has no model selected' });
    }
  }
  const declaresTools = doc.nodes.some((n) => n.data.agentConfig && agentTools(n.data).length > 0);
  if (declaresTools && !project) out.push({ nodeId: null, field: 'project', text: everRun ? NO_PROJECT : NO_PROJECT_YET });
  return out;
}
