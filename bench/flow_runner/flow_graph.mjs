// The flow-runner benchmark's two flows as LangGraph state graphs: a chain of ten agents and a
// parallel group of ten branches. Each agent is one streamed chat call to the same loopback
// endpoint our runner uses (system prompt and the input as the user message), its reply read
// from the event stream to the end; a chain agent hands its reply to the next one.
//
// usage: node flow_graph.mjs <chain|parallel> <base-url> serve
// After two warm-up rounds, runs one round for each line read from standard input and prints
// {"ns": the round's length, "answers": {agent name: its reply}} as one JSON line.
import { createInterface } from 'node:readline';
import { Annotation, END, START, StateGraph } from '@langchain/langgraph';

const [, , kind, baseURL, mode] = process.argv;
const agents = 10;

async function ask(name, input) {
  const response = await fetch(`${baseURL}/chat/completions`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: 'Bearer sk-bench' },
    body: JSON.stringify({
      model: 'bench-model',
      stream: true,
      messages: [
        { role: 'system', content: `${name} is one agent of the benchmark.` },
        { role: 'user', content: input },
      ],
    }),
  });
  if (!response.ok) throw new Error(`endpoint answered ${response.status}`);
  const decoder = new TextDecoder();
  let pending = '';
  let text = '';
  for await (const bytes of response.body) {
    pending += decoder.decode(bytes, { stream: true });
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl).trim();
      pending = pending.slice(nl + 1);
      if (!line.startsWith('data:')) continue;
      const data = line.slice(5).trim();
      if (data === '[DONE]') continue;
      const delta = JSON.parse(data).choices?.[0]?.delta?.content;
      if (delta) text += delta;
    }
  }
  return text;
}

const State = Annotation.Root({
  text: Annotation({ reducer: (_old, next) => next, default: () => '' }),
  outs: Annotation({ reducer: (old, next) => old.concat(next), default: () => [] }),
});

const graph = new StateGraph(State);
if (kind === 'chain') {
  for (let i = 0; i < agents; i++) {
    graph.addNode(`agent${i}`, async (s) => {
      const text = await ask(`agent${i}`, s.text);
      return { text, outs: [[`agent${i}`, text]] };
    });
  }
  graph.addEdge(START, 'agent0');
  for (let i = 1; i < agents; i++) graph.addEdge(`agent${i - 1}`, `agent${i}`);
  graph.addEdge(`agent${agents - 1}`, END);
} else {
  for (let i = 0; i < agents; i++) {
    graph.addNode(`branch${i}`, async (s) => ({
      outs: [[`branch${i}`, await ask(`branch${i}`, s.text)]],
    }));
    graph.addEdge(START, `branch${i}`);
    graph.addEdge(`branch${i}`, END);
  }
}
const app = graph.compile();

async function round() {
  const start = process.hrtime.bigint();
  const out = await app.invoke({ text: 'a short input for every agent' });
  const ns = process.hrtime.bigint() - start;
  if (out.outs.length !== agents || out.outs.some(([, a]) => !a)) {
    throw new Error('an agent gave no answer');
  }
  return { ns: ns.toString(), answers: Object.fromEntries(out.outs) };
}

await round();
await round();
if (mode === 'serve') {
  for await (const _line of createInterface({ input: process.stdin })) {
    console.log(JSON.stringify({ kind, ...(await round()) }));
  }
}
