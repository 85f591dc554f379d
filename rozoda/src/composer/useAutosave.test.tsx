import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useMemo, useState } from 'react';
import type { CloseGuard } from '../desktop';
import { Inspector } from '../Inspector';
import { initialData, toDocument, type CanvasNode, type FlowDocument, type FlowMeta, type NodeData } from '../flow/document';
import { useAutosave } from './useAutosave';

const KEPT = 'kestrova.autosave.unwritten';
let guards: Set<CloseGuard>;
let writes: FlowDocument[];
let finishWrite: () => void;

beforeEach(() => {
  guards = new Set();
  writes = [];
  finishWrite = () => {};
  const invoke = vi.fn((cmd: string, args: { definition: FlowDocument }) => {
    if (cmd !== 'composer_autosave_flow') return Promise.resolve(null);
    writes.push(args.definition);
    return new Promise((resolve) => (finishWrite = () => resolve(null)));
  });
  const current = {
    onCloseRequested: (guard: CloseGuard) => {
      guards.add(guard);
      return () => guards.delete(guard);
    },
  };
  (window as unknown as { __KESTROVA_SHELL__: unknown }).__KESTROVA_SHELL__ = {
    core: { invoke },
    window: { getCurrentWindow: () => current },
  };
  localStorage.clear();
  edits = 0;
});

afterEach(() => {
  cleanup();
  delete (window as unknown as { __KESTROVA_SHELL__?: unknown }).__KESTROVA_SHELL__;
});

const AGENT: CanvasNode = { id: 'agent-1', type: 'agent', position: { x: 0, y: 0 }, data: initialData('agent', 'Agent 1') };

// The canvas's one agent in the inspector (or, with `flowShown`, the flow's own fields), autosaved
// as the composer does; `edits` counts what the fields handed over to the flow.
let edits = 0;
function Composer({ input = '', saved = false, flowShown = false }: { input?: string; saved?: boolean; flowShown?: boolean }) {
  const [node, setNode] = useState<CanvasNode>(AGENT);
  const [meta, setMeta] = useState<FlowMeta>({ id: 'f', name: 'F', description: '' });
  const [dirty, setDirty] = useState(!saved);
  const document_ = useMemo(() => toDocument(meta, [node], []), [node, meta]);
  useAutosave(document_, saved ? 'f' : null, dirty, input, true, () => {});
  return (
    <Inspector
      node={flowShown ? null : node}
      nodes={[node]}
      meta={meta}
      problems={[]}
      tools={[]}
      onNodeData={(_id, change: (d: NodeData) => NodeData) => {
        edits++;
        setDirty(true);
        setNode((n) => ({ ...n, data: change(n.data) }));
      }}
      onMeta={(patch) => {
        edits++;
        setDirty(true);
        setMeta((m) => ({ ...m, ...patch }));
      }}
    />
  );
}

const closeWindow = (force = false) => Promise.all([...guards].map((g) => g({ force })));

describe('the canvas as the window closes', () => {
  it('a name still being typed is written before the window goes, with no pause waited for', async () => {
    render(<Composer />);
    expect(guards.size).toBe(1);
    // The canvas as it started is waiting for its pause; a rename is typed, the field keeps it.
    const name = screen.getByTestId('field-name') as HTMLInputElement;
    name.focus();
    fireEvent.change(name, { target: { value: 'Renamed at once' } });
    expect(writes).toEqual([]);

    let closed = false;
    const closing = closeWindow().then((answers) => {
      closed = true;
      return answers;
    });
    // The typed name left the field, and went to the desktop at once; the page keeps its own
    // copy until the desktop has it.
    await act(async () => {});
    expect(writes.map((d) => d.nodes[0].data.name)).toEqual(['Renamed at once']);
    expect(JSON.parse(localStorage.getItem(KEPT)!).nodes[0].data.name).toBe('Renamed at once');
    expect(closed).toBe(false);
    finishWrite();
    const answers = await closing;
    // The window may go: nothing asked it to stay.
    expect(answers).toEqual([undefined]);
    expect(localStorage.getItem(KEPT)).toBeNull();
    // Nothing is written twice after the close.
    await act(async () => {
      await new Promise((r) => setTimeout(r, 900));
    });
    expect(writes.length).toBe(1);
  });

  it('with nothing new since the last write, closing writes nothing', async () => {
    vi.useFakeTimers();
    try {
      render(<Composer />);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(900);
      });
      expect(writes.length).toBe(1);
      finishWrite();
      await act(async () => {
        await vi.advanceTimersByTimeAsync(0);
      });
      await closeWindow(true);
      expect(writes.length).toBe(1);
      expect(localStorage.getItem(KEPT)).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('the canvas as it is edited', () => {
  it('an edit handed over reaches the desktop within 300 ms, with the run input kept beside the canvas', async () => {
    vi.useFakeTimers();
    try {
      const view = render(<Composer input="Summarise the README" />);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(300);
      });
      expect(writes.length).toBe(1);
      expect(writes[0].editor).toEqual({ flowId: null, dirty: true, input: 'Summarise the README' });
      finishWrite();
      await act(async () => {
        await vi.advanceTimersByTimeAsync(0);
      });
      // A rename handed over by leaving the field: written within 300 ms of being handed over.
      const name = screen.getByTestId('field-name') as HTMLInputElement;
      name.focus();
      fireEvent.change(name, { target: { value: 'Renamed' } });
      fireEvent.blur(name);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(300);
      });
      expect(writes.map((d) => d.nodes[0].data.name)).toEqual(['Agent 1', 'Renamed']);
      finishWrite();
      // The input alone changed: written too.
      view.rerender(<Composer input="Summarise the docs" />);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(300);
      });
      expect(writes.map((d) => (d.editor as { input: string }).input)).toEqual(['Summarise the README', 'Summarise the README', 'Summarise the docs']);
    } finally {
      vi.useRealTimers();
    }
  });

  // The field's own hand-over waits for a pause in the typing (one undo step for a word), but the
  // autosave does not: each key is on the desktop within 300 ms, the first edit of the page as
  // much as a later one, and the hand-over that follows writes nothing new.
  const fields = [
    { what: "an agent's name", flowShown: false, field: 'field-name', named: (d: FlowDocument) => d.nodes[0].data.name },
    { what: "the flow's name", flowShown: true, field: 'flow-name', named: (d: FlowDocument) => d.name },
  ];
  for (const f of fields) {
    it(`keys typed into ${f.what} reach the desktop within 300 ms of the last one, before the pause hands them over`, async () => {
      vi.useFakeTimers();
      try {
        render(<Composer saved flowShown={f.flowShown} />);
        await act(async () => {
          await vi.advanceTimersByTimeAsync(300);
        });
        // A saved flow, restored unchanged, is written back as it is.
        expect(writes.length).toBe(1);
        expect(writes[0].editor).toEqual({ flowId: 'f', dirty: false, input: '' });
        finishWrite();
        const field = screen.getByTestId(f.field) as HTMLInputElement;
        field.focus();
        // 60 ms a key, each write answered as the desktop answers it.
        const typed = 'Renamed';
        for (let i = 1; i <= typed.length; i++) {
          fireEvent.change(field, { target: { value: typed.slice(0, i) } });
          await act(async () => {
            await vi.advanceTimersByTimeAsync(60);
          });
          finishWrite();
        }
        await act(async () => {
          await vi.advanceTimersByTimeAsync(240);
        });
        const last = writes[writes.length - 1];
        expect(f.named(last)).toBe('Renamed');
        // Written as a change the flow has not saved, though the flow has not taken it yet.
        expect(last.editor).toEqual({ flowId: 'f', dirty: true, input: '' });
        expect(edits).toBe(0);
        // Written as typed, not key by key: a write per moment of typing.
        expect(writes.length).toBeLessThan(typed.length + 1);
        finishWrite();
        // The pause hands the text over, once; the desktop already has it.
        const before = writes.length;
        await act(async () => {
          await vi.advanceTimersByTimeAsync(600);
        });
        expect(edits).toBe(1);
        expect(writes.length).toBe(before);
        // Typed back to what the flow holds: the desktop gets the flow as it is.
        fireEvent.change(field, { target: { value: 'Renamed!' } });
        await act(async () => {
          await vi.advanceTimersByTimeAsync(300);
        });
        finishWrite();
        fireEvent.change(field, { target: { value: 'Renamed' } });
        await act(async () => {
          await vi.advanceTimersByTimeAsync(300);
        });
        expect(writes.map(f.named).slice(-2)).toEqual(['Renamed!', 'Renamed']);
        expect(edits).toBe(1);
      } finally {
        vi.useRealTimers();
      }
    });
  }
});
