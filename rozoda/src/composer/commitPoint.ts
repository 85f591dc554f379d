// Fields of the inspector keep what is typed to themselves until the user pauses or leaves them,
// so typing is one undo step and one autosave. Anything that reads the flow (a run, a save, the
// window closing, a panel opening) must first have that text handed over, or it would act on the
// flow as it was before the last keystrokes. This is the one place that does it.
//
// The text a field keeps is its draft, and the autosave must not wait for the pause: a page that
// crashes meanwhile would lose what was typed. A field therefore also says, at every key, what
// handing its text over would change; the autosave writes the flow with those changes made, while
// the flow itself (and its undo history) takes them only when the field hands them over.
import { flushSync } from 'react-dom';
import type { FlowDocument, FlowMeta, NodeData } from '../flow/document';

type Report = () => void;

const holding = new Set<Report>();

// A field that may hold text not yet handed over registers how to hand it over; the function
// returned takes the registration back (when the field goes).
export function holdEdits(report: Report): () => void {
  holding.add(report);
  return () => {
    holding.delete(report);
  };
}

// Every field hands over what it holds, and what that changes is rendered before this returns:
// the state and the refs the caller reads next hold the typed text. The focus stays where it is.
export function commitEdits(): void {
  if (holding.size === 0) return;
  flushSync(() => {
    for (const report of [...holding]) report();
  });
}

// What handing a draft over would change: a node's settings, or the flow's name and description.
export type DraftChange = { nodeId: string; change: (data: NodeData) => NodeData } | { meta: Partial<FlowMeta> };

const drafts = new Map<object, DraftChange[]>();
const watchers = new Set<() => void>();
let catching: DraftChange[] | null = null;

const tell = () => {
  for (const w of [...watchers]) w();
};

// The draft of `field` is now what `handOver` would change. `handOver` is the field's own hand-over
// with its current text; the flow's setters it reaches (see `caughtDraft`) record their change
// instead of making it.
export function setDraft(field: object, handOver: () => void): void {
  const caught: DraftChange[] = [];
  const outer = catching;
  catching = caught;
  try {
    handOver();
  } finally {
    catching = outer;
  }
  drafts.set(field, caught);
  tell();
}

// The field holds nothing beyond what the flow holds: its text was typed back, was handed over,
// or was replaced from elsewhere. `tellWatchers` false when the flow itself changes with it (a
// hand-over): the autosave then writes the flow's own next render, never the flow of the render
// before it.
export function dropDraft(field: object, tellWatchers = true): void {
  if (drafts.delete(field) && tellWatchers) tell();
}

// Called by the inspector's setters first: true when the change was recorded for a draft and must
// not be made.
export function caughtDraft(change: DraftChange): boolean {
  if (catching === null) return false;
  catching.push(change);
  return true;
}

export function hasDrafts(): boolean {
  return drafts.size > 0;
}

// `doc` as it would be with every draft handed over; `doc` itself when there is none.
export function withDrafts(doc: FlowDocument): FlowDocument {
  if (drafts.size === 0) return doc;
  let meta: Partial<FlowMeta> = {};
  const changes = new Map<string, ((data: NodeData) => NodeData)[]>();
  for (const list of drafts.values()) {
    for (const c of list) {
      if ('meta' in c) meta = { ...meta, ...c.meta };
      else changes.set(c.nodeId, [...(changes.get(c.nodeId) ?? []), c.change]);
    }
  }
  return {
    ...doc,
    ...(meta.name !== undefined ? { name: meta.name } : {}),
    ...(meta.description !== undefined ? { description: meta.description } : {}),
    nodes: doc.nodes.map((n) => {
      const mine = changes.get(n.id);
      return mine ? { ...n, data: mine.reduce((d, change) => change(d), n.data) } : n;
    }),
  };
}

// `watch` is called whenever a draft changes; the function returned stops that.
export function watchDrafts(watch: () => void): () => void {
  watchers.add(watch);
  return () => {
    watchers.delete(watch);
  };
}
