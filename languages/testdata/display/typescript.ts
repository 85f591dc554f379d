import { x } from './util';
export function f(a: number, b?: string, ...rest: number[]): void {}
class Store {
  async load() {}
  static async save() {}
  constructor() {}
  count = 0;
}
export const twice = async (n: number) => n * 2;
export const MAX: number = 5;
let flag = true;
enum Big { A, B = 2, C, D, E, F, G, H, I, J }
interface Shape extends Base, Other { a: number; b: string; c(): void }
interface Empty {}
class Impl implements Shape {}
type Long = "aaaaaaaaaa" | "bbbbbbbbbb" | "cccccccccc" | "dddddddddd" | "eee";
type Short = "aaaaaaaaaa" | "bbbbbbbbbb" | "cccccccccc" | "ddd";
function untyped(p) {}
