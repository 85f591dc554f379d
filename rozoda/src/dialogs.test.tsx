import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useRef, useState } from 'react';
import { SaveDialog, useAsk } from './dialogs';
import { useShortcuts } from './canvas/useShortcuts';
import { FlowsList } from './Sidebar';
import type { Graph } from './flow/edit';
import type { FlowEnvelope } from './composer/api';

afterEach(cleanup);

// The composer's keyboard with a run going on.
function Harness({ stopRun }: { stopRun: () => void }) {
  const [ask, view] = useAsk();
  const graphRef = useRef<Graph>({ nodes: [], edges: [] });
  const [, setGraph] = useState<Graph>(graphRef.current);
  const canvasRef = useRef<HTMLElement>(null);
  const noop = () => {};
  useShortcuts(
    { save: noop, startRun: async () => {}, stopRun, undo: noop, redo: noop, deleteSelection: noop, fit: noop, live: true, ask },
    graphRef,
    setGraph,
    noop,
    canvasRef,
  );
  return <>{view}</>;
}

describe('Escape while a run goes on', () => {
  it('asks with the focus on Stop, so Escape then Enter stops', async () => {
    const stopRun = vi.fn();
    render(<Harness stopRun={stopRun} />);
    act(() => void fireEvent.keyDown(window, { key: 'Escape' }));
    const dialog = await screen.findByRole('dialog');
    expect(dialog.getAttribute('aria-label')).toBe('Stop the run?');
    expect(document.activeElement?.textContent).toBe('Stop');
    // Enter on a focused button presses it.
    await act(async () => void fireEvent.click(document.activeElement!));
    expect(stopRun).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('a second Escape in the question keeps the run', async () => {
    const stopRun = vi.fn();
    render(<Harness stopRun={stopRun} />);
    act(() => void fireEvent.keyDown(window, { key: 'Escape' }));
    await screen.findByRole('dialog');
    await act(async () => void fireEvent.keyDown(window, { key: 'Escape' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(stopRun).not.toHaveBeenCalled();
  });
});

function renderFlows(flows: FlowEnvelope[], current: string | null, dirty: boolean) {
  const noop = () => {};
  render(<FlowsList flows={flows} current={current} dirty={dirty} saving={false} ready onNew={noop} onOpen={noop} onSave={noop} onSaveAs={noop} onDelete={noop} />);
}

describe('the save button', () => {
  it('reads "Saved" only for a flow that was saved and not changed since', () => {
    const cases: [string | null, boolean, string][] = [
      [null, false, 'Save'],
      [null, true, 'Save'],
      ['notes', true, 'Save'],
      ['notes', false, 'Saved'],
    ];
    for (const [current, dirty, label] of cases) {
      renderFlows([], current, dirty);
      expect([current, dirty, screen.getByTestId('flow-save').textContent]).toEqual([current, dirty, label]);
      cleanup();
    }
  });
});

describe('saved flows', () => {
  const envelope = (id: string, name: string) => ({ id, name, description: '', version: '1', updatedAt: 0, valid: true });

  it('are told apart by the id beside the name', () => {
    renderFlows([envelope('notes-flow', 'Untitled flow'), envelope('second-flow', 'Untitled flow'), envelope('same', 'same')], null, false);
    const rows = ['notes-flow', 'second-flow', 'same'].map((id) => screen.getByTestId(`flow-${id}`).textContent);
    expect(rows).toEqual(['Untitled flownotes-flow', 'Untitled flowsecond-flow', 'same']);
  });

  it('a flow still called "Untitled flow" is offered its id as its name', () => {
    const cases: [boolean, boolean, string | null][] = [
      // untitled, the offer left as it is, the name saved with it
      [true, true, 'notes-flow'],
      [true, false, null],
      [false, true, null],
    ];
    for (const [untitled, keep, name] of cases) {
      const onSave = vi.fn();
      render(<SaveDialog initialId="untitled-flow" existing={[]} untitled={untitled} onSave={onSave} onCancel={() => {}} />);
      fireEvent.change(screen.getByTestId('save-id'), { target: { value: 'notes-flow' } });
      const offer = screen.queryByTestId('save-name-from-id') as HTMLInputElement | null;
      expect(offer !== null).toBe(untitled);
      if (offer) {
        expect(offer.checked).toBe(true);
        if (!keep) fireEvent.click(offer);
      }
      fireEvent.click(screen.getByTestId('save-confirm'));
      expect([untitled, keep, onSave.mock.calls]).toEqual([untitled, keep, [['notes-flow', name]]]);
      cleanup();
    }
  });
});
