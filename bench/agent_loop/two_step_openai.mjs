// The two-step tool conversation of the agent-loop benchmark, driven by the openai client's
// streaming helper: ask, run the tool the model asks for, ask again. Prints one JSON line per
// round with the monotonic time (ns) at which the tool result was ready, the round's length and
// the answer the conversation ended with.
// With "serve" for the rounds, runs one round for each line read from standard input, so that
// the benchmark can take turns with it.
import { createInterface } from 'node:readline';
import OpenAI from 'openai';

const [, , baseURL, roundsText] = process.argv;
const rounds = Number(roundsText ?? '50');
const client = new OpenAI({ baseURL, apiKey: 'sk-bench', maxRetries: 0 });
const tools = [{
  type: 'function',
  function: {
    name: 'upper',
    description: 'upper-cases a text',
    parameters: { type: 'object', properties: { text: { type: 'string' } } },
  },
}];

async function round() {
  const start = process.hrtime.bigint();
  const messages = [
    { role: 'system', content: 'Shout.' },
    { role: 'user', content: 'make it loud' },
  ];
  const first = await client.chat.completions
    .stream({ model: 'bench-model', messages, tools, max_tokens: 4096 })
    .finalChatCompletion();
  const asked = first.choices[0].message;
  messages.push(asked);
  for (const call of asked.tool_calls ?? []) {
    const args = JSON.parse(call.function.arguments);
    messages.push({ role: 'tool', tool_call_id: call.id, content: String(args.text).toUpperCase() });
  }
  const toolDone = process.hrtime.bigint();
  let text = '';
  const second = client.chat.completions.stream({ model: 'bench-model', messages, tools, max_tokens: 4096 });
  second.on('content', (delta) => { text += delta; });
  await second.finalChatCompletion();
  const end = process.hrtime.bigint();
  return { tool_done_ns: toolDone.toString(), total_ns: (end - start).toString(), answer: text };
}

if (roundsText === 'serve') {
  for await (const _line of createInterface({ input: process.stdin })) {
    console.log(JSON.stringify(await round()));
  }
} else {
  for (let i = 0; i < rounds; i++) console.log(JSON.stringify(await round()));
}
