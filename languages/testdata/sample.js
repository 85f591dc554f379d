import { EventEmitter } from "events";
const fs = require("fs");

function readConfig(file) {
  return JSON.parse(fs.readFileSync(file, "utf8"));
}

const double = (x) => x * 2;
const MAX = 100;

function* counter() {
  let i = 0;
  while (i < MAX) yield i++;
}

export function start() {
  return new Server(readConfig("a.json"));
}

export class Server extends EventEmitter {
  constructor(config) {
    super();
    this.config = config;
  }

  listen(port) {
    this.emit("listen", double(port));
  }
}

class Plain {}

const view = <Panel title="x">{double}<Spinner /></Panel>;
