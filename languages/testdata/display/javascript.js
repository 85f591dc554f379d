import def from "./lib";
export async function* gen(a = 1, ...rest) {}
export const f = async (a, {b}, [c]) => a;
const g = x => x;
class Base2 extends Base {
  get size() { return 1; }
  set size(v) {}
  static get other() { return 2; }
  constructor() { super(); }
}
const N = 42;
let flag = true;
const LONG = "a string literal of forty characters!!";
const A = [1, 2, 3];
const O = {a: 1, b};
const E = {};
const M = new Map();
const R = compute(x, y);
const S = a.b.c(1);
const D = otherName;
function withDefault({a, b} = {}) {}
