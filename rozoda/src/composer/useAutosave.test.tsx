import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useMemo, useState } from 'react';
import type { CloseGuard } from '../desktop';
import { Inspector } from '../Inspector';
import { initialData, toDocument, type CanvasNode, type FlowDocument, type NodeData } from '../flow/document';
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
});

afterEach(() => {
  cleanup();
  delete (window as unknown as { __KESTROVA_SHELL__?: unknown }).__KESTROVA_SHELL__;
});

const AGENT: CanvasNode = { id: 'agent-1', type: 'agent', position: { x: 0, y: 0 }, data: initialData('agent', 'Agent 1') };

// The canvas's one agent in the inspector, autosaved as the composer does.
function Composer({ input = '' }: { input?: string }) {
  const [node, setNode] = useState<CanvasNode>(AGENT);
  const meta = { id: 'f', name: 'F', description: '' };
  const document_ = useMemo(() => toDocument(meta, [node], []), [node]); // eslint-disable-line react-hooks/exhaustive-deps
  useAutosave(document_, null, true, input, true, () => {});
  return (
    <Inspector
      node={node}
      nodes={[node]}
      meta={meta}
      problems={[]}
      tools={[]}
      onNodeData={(_id, change: (d: NodeData) => NodeData) => setNode((n) => ({ ...n, data: change(n.data) }))}
      onMeta={() => {}}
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
});
