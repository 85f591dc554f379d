export function f() { return "chunk"; }
