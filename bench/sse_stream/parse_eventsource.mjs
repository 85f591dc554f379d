// Parses a recorded event-stream body with the eventsource-parser package, the way a node
// client would: bytes arrive in chunks, are decoded as a UTF-8 stream, cut into events, each
// data payload but the final "[DONE]" is read with JSON.parse, and the reply is put together:
// the answer text, the reasoning text, each tool call (its pieces joined by index) and the usage.
//
// usage: node parse_eventsource.mjs <file> <chunk-bytes> <rounds> [<reply-file>]
// prints one JSON line: {"seconds": total parse time, "bytes": bytes per round,
//                        "events": events per round, "rounds": rounds}
// and writes the last round's reply, {"text", "reasoning", "tool_calls": [{"id", "name",
// "arguments"}], "usage": {"prompt_tokens", "completion_tokens"}}, to <reply-file>.
import { readFileSync, writeFileSync } from "node:fs";
import { createParser } from "eventsource-parser";

const [file, chunkArg = "16384", roundsArg = "5", replyFile] = process.argv.slice(2);
const body = readFileSync(file);
const chunkSize = Number(chunkArg);
const rounds = Number(roundsArg);

function parseOnce() {
  let events = 0;
  const reply = { text: "", reasoning: "", tool_calls: [], usage: null };
  const parser = createParser({
    onEvent(event) {
      events++;
      if (event.data === "[DONE]") return;
      const chunk = JSON.parse(event.data);
      if (chunk.usage) {
        reply.usage = {
          prompt_tokens: chunk.usage.prompt_tokens,
          completion_tokens: chunk.usage.completion_tokens,
        };
      }
      const delta = chunk.choices?.[0]?.delta;
      if (!delta) return;
      if (delta.content) reply.text += delta.content;
      if (delta.reasoning_content) reply.reasoning += delta.reasoning_content;
      for (const piece of delta.tool_calls ?? []) {
        const call = (reply.tool_calls[piece.index] ??= { id: "", name: "", arguments: "" });
        if (piece.id) call.id = piece.id;
        if (piece.function?.name) call.name = piece.function.name;
        if (piece.function?.arguments) call.arguments += piece.function.arguments;
      }
    },
  });
  const decoder = new TextDecoder("utf-8");
  for (let i = 0; i < body.length; i += chunkSize) {
    parser.feed(decoder.decode(body.subarray(i, i + chunkSize), { stream: true }));
  }
  parser.feed(decoder.decode());
  return { events, reply };
}

parseOnce(); // warm-up, so the JIT has compiled the hot paths
let last = null;
const start = process.hrtime.bigint();
for (let r = 0; r < rounds; r++) last = parseOnce();
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
const { events, reply } = last;
if (replyFile) writeFileSync(replyFile, JSON.stringify(reply));
console.log(JSON.stringify({ seconds, bytes: body.length, events, rounds }));
