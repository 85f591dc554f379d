// Parses a recorded event-stream body with the eventsource-parser package, the way a node
// client would: bytes arrive in chunks, are decoded as a UTF-8 stream, cut into events, and
// each data payload but the final "[DONE]" is read with JSON.parse.
//
// usage: node parse_eventsource.mjs <file> <chunk-bytes> <rounds>
// prints one JSON line: {"seconds": total parse time, "bytes": bytes per round,
//                        "events": events per round, "rounds": rounds}
import { readFileSync } from "node:fs";
import { createParser } from "eventsource-parser";

const [file, chunkArg = "16384", roundsArg = "5"] = process.argv.slice(2);
const body = readFileSync(file);
const chunkSize = Number(chunkArg);
const rounds = Number(roundsArg);

function parseOnce() {
  let events = 0;
  let sink = 0;
  const parser = createParser({
    onEvent(event) {
      events++;
      if (event.data !== "[DONE]") sink += JSON.parse(event.data) ? 1 : 0;
    },
  });
  const decoder = new TextDecoder("utf-8");
  for (let i = 0; i < body.length; i += chunkSize) {
    parser.feed(decoder.decode(body.subarray(i, i + chunkSize), { stream: true }));
  }
  parser.feed(decoder.decode());
  if (sink < 0) throw new Error("unreachable");
  return events;
}

parseOnce(); // warm-up, so the JIT has compiled the hot paths
let events = 0;
const start = process.hrtime.bigint();
for (let r = 0; r < rounds; r++) events = parseOnce();
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(JSON.stringify({ seconds, bytes: body.length, events, rounds }));
