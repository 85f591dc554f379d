import { useEffect, useRef, type MutableRefObject, type ReactNode, type RefObject } from 'react';
import * as edit from '../flow/edit';
import type { Choice } from '../dialogs';

type Graph = edit.Graph;

export interface ShortcutActions {
  save: () => void;
  startRun: () => Promise<void>;
  stopRun: () => void;
  undo: () => void;
  redo: () => void;
  deleteSelection: () => void;
  // Fits the whole flow into view (duration in ms, largest zoom).
  fit: (duration: number, maxZoom: number) => void;
  live: boolean;
  // False until the saved flow is on the canvas: until then no key saves, runs or edits.
  ready?: boolean;
  ask: (title: string, body: ReactNode, choices: Choice[]) => Promise<string>;
}

// What a stop does, as the desktop does it: the reply being streamed is cut off at once and nothing
// new starts; only a tool call already running is let finish.
export const STOP_WORDS = 'The reply being written is cut off at once and no further model or tool call starts; a tool call already running finishes.';

// The canvas's own keys (editing, moving, fitting) are the canvas's only while it has the focus:
// a key pressed in any other control (a field, the run area's edge, a button) is that control's.
// With nothing focused the canvas, the window's main content, takes them.
export function canvasHasKeys(focused: Element | null, canvas: Element | null): boolean {
  if (!focused || focused === document.body || focused === document.documentElement) return true;
  if (isTyping(focused)) return false;
  // The palette places onto the canvas and keeps the focus for the next placement: the canvas's
  // keys (fit, delete, the arrows) act on what was just placed.
  return (canvas !== null && canvas.contains(focused)) || focused.closest('.palette') !== null;
}

function isTyping(el: Element): boolean {
  return (el as HTMLElement).isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName);
}

// The composer's keyboard: saving and running anywhere, editing the canvas while it has the focus.
// Listens while mounted; the newest actions are used at each key.
export function useShortcuts(
  actions: ShortcutActions,
  graphRef: MutableRefObject<Graph>,
  setGraph: (graph: Graph) => void,
  commit: (graph: Graph) => void,
  canvasRef: RefObject<HTMLElement | null>,
) {
  const keys = useRef(actions);
  keys.current = actions;
  const clipboard = useRef<edit.Clip | null>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const k = keys.current;
      const ctrl = e.ctrlKey || e.metaKey;
      if (document.querySelector('.modal')) return;
      if (k.ready === false) return;
      if (ctrl && e.key.toLowerCase() === 's') {
        e.preventDefault();
        k.save();
        return;
      }
      if (ctrl && e.key === 'Enter') {
        e.preventDefault();
        void k.startRun();
        return;
      }
      if (e.key === 'Escape' && k.live) {
        e.preventDefault();
        // Escape then Enter stops: the focus starts on Stop.
        void k.ask('Stop the run?', <p>{STOP_WORDS}</p>, [
          { label: 'Keep running', value: 'cancel' },
          { label: 'Stop', value: 'stop', primary: true, focus: true },
        ]).then((v) => v === 'stop' && k.stopRun());
        return;
      }
      if (!canvasHasKeys(document.activeElement, canvasRef.current)) return;
      const g = graphRef.current;
      if (e.key === 'Delete' || e.key === 'Backspace') {
        e.preventDefault();
        k.deleteSelection();
      } else if (ctrl && e.key.toLowerCase() === 'z') {
        e.preventDefault();
        if (e.shiftKey) k.redo();
        else k.undo();
      } else if (ctrl && e.key.toLowerCase() === 'y') {
        e.preventDefault();
        k.redo();
      } else if (ctrl && e.key.toLowerCase() === 'c') {
        const ids = g.nodes.filter((n) => n.selected).map((n) => n.id);
        if (ids.length) clipboard.current = edit.copy(g, ids);
      } else if (ctrl && e.key.toLowerCase() === 'v') {
        if (!clipboard.current) return;
        e.preventDefault();
        const { graph: next } = edit.paste(g, clipboard.current, { x: 40, y: 40 });
        commit(next);
      } else if (ctrl && e.key.toLowerCase() === 'g') {
        e.preventDefault();
        const grouped = edit.group(g, g.nodes.filter((n) => n.selected).map((n) => n.id));
        if (grouped) commit(grouped.graph);
      } else if (ctrl && e.key.toLowerCase() === 'a') {
        e.preventDefault();
        setGraph({ ...g, nodes: g.nodes.map((n) => ({ ...n, selected: true })) });
      } else if (!ctrl && !e.altKey && (e.key === 'f' || e.key === 'F')) {
        e.preventDefault();
        k.fit(200, 1.2);
      } else if (e.key === 'Escape') {
        setGraph({ nodes: g.nodes.map((n) => (n.selected ? { ...n, selected: false } : n)), edges: g.edges.map((x) => (x.selected ? { ...x, selected: false } : x)) });
      } else if (e.key.startsWith('Arrow') && g.nodes.some((n) => n.selected)) {
        e.preventDefault();
        e.stopPropagation();
        const step = e.shiftKey ? 50 : 10;
        const dx = e.key === 'ArrowLeft' ? -step : e.key === 'ArrowRight' ? step : 0;
        const dy = e.key === 'ArrowUp' ? -step : e.key === 'ArrowDown' ? step : 0;
        commit({ ...g, nodes: g.nodes.map((n) => (n.selected ? { ...n, position: { x: n.position.x + dx, y: n.position.y + dy } } : n)) });
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [commit, graphRef, setGraph, canvasRef]);
}
