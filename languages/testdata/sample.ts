import { readFile } from "fs/promises";
import * as path from 'path';

/** Options for loading. */
export interface LoadOptions {
  root: string;
  strict?: boolean;
}

export type Loader = (name: string) => Promise<string>;

enum Mode { Fast, Careful }

export function load(name: string, options: LoadOptions): Promise<string> {
  return readFile(path.join(options.root, name), "utf8");
}

function helper(): Mode {
  return Mode.Fast;
}

const twice = (n: number): number => n * 2;
const LIMIT = 10;

export class Cache<T> {
  private items = new Map<string, T>();

  get(key: string): T | undefined {
    return this.items.get(key);
  }
}

const c = new Cache<number>();
console.log(twice(LIMIT), helper(), c.get("a"));
