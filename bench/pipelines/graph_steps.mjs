// The pipeline benchmark's shapes as LangGraph state graphs: a chain of trivial steps and a
// fan-out of trivial branches, each answering the digit (length of its input + its place) % 10.
// Prints one JSON line per round with the round's length in ns and its answers: [step, answer]
// in the order the chain's steps ran, or {branch: answer}.
// With "serve" for the rounds, runs one round for each line read from standard input (after
// two warm-up rounds), so that the benchmark can take turns with it.
import { createInterface } from 'node:readline';
import { Annotation, END, START, StateGraph } from '@langchain/langgraph';

const [, , kind, sizeText, roundsText] = process.argv;
const size = Number(sizeText ?? '1000');
const rounds = Number(roundsText ?? '20');

const State = Annotation.Root({
  text: Annotation({ reducer: (_old, next) => next, default: () => '' }),
  outs: Annotation({ reducer: (old, next) => old.concat(next), default: () => [] }),
});

// The chain's steps as they ran, kept beside the state as a run's step records are.
let ran = [];

const graph = new StateGraph(State);
if (kind === 'linear') {
  for (let i = 0; i < size; i++) {
    graph.addNode(`s${i}`, (s) => {
      const text = `${(s.text.length + i) % 10}`;
      ran.push([`s${i}`, text]);
      return { text };
    });
  }
  graph.addEdge(START, 's0');
  for (let i = 1; i < size; i++) graph.addEdge(`s${i - 1}`, `s${i}`);
  graph.addEdge(`s${size - 1}`, END);
} else {
  for (let i = 0; i < size; i++) {
    graph.addNode(`b${i}`, (s) => ({ outs: [[`b${i}`, `${(s.text.length + i) % 10}`]] }));
    graph.addEdge(START, `b${i}`);
    graph.addEdge(`b${i}`, END);
  }
}
const app = graph.compile();
const config = { recursionLimit: size * 2 + 10 };

async function round() {
  ran = [];
  const start = process.hrtime.bigint();
  const out = await app.invoke({ text: 'go' }, config);
  const ns = process.hrtime.bigint() - start;
  return { ns, answers: kind === 'linear' ? ran : Object.fromEntries(out.outs) };
}

if (roundsText === 'serve') {
  await round();
  await round();
  for await (const _line of createInterface({ input: process.stdin })) {
    const { ns, answers } = await round();
    console.log(JSON.stringify({ kind, size, ns: ns.toString(), answers }));
  }
} else {
  for (let r = 0; r < rounds + 2; r++) {
    const { ns } = await round();
    // The first two rounds warm the JIT up and are not reported.
    if (r >= 2) console.log(JSON.stringify({ kind, size, ns: ns.toString() }));
  }
}
