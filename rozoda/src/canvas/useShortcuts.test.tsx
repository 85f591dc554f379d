import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/react';
import { useRef } from 'react';
import { useShortcuts, type ShortcutActions } from './useShortcuts';
import type { Graph } from '../flow/edit';

const selected: Graph = {
  nodes: [{ id: 'agent-1', type: 'agent', position: { x: 100, y: 100 }, selected: true, data: { name: 'A', description: '' } }],
  edges: [],
};

// The composer's parts that matter to the keys: the canvas with a focusable node, and controls
// outside it (the run area's edge, a field, a button).
function Composer({ commit, actions }: { commit: (g: Graph) => void; actions: ShortcutActions }) {
  const graph = useRef(selected);
  const canvas = useRef<HTMLElement>(null);
  useShortcuts(actions, graph, () => {}, commit, canvas);
  return (
    <div>
      <main ref={canvas} tabIndex={-1} data-testid="canvas">
        <div tabIndex={0} data-testid="node" />
      </main>
      <div role="separator" tabIndex={0} data-testid="edge" />
      <input data-testid="field" />
      <button type="button" data-testid="button" />
      <section className="palette">
        <button type="button" data-testid="palette-item" />
      </section>
    </div>
  );
}

function setup(ready?: boolean) {
  const commit = vi.fn();
  const actions: ShortcutActions = {
    save: vi.fn(),
    startRun: vi.fn(async () => {}),
    stopRun: vi.fn(),
    undo: vi.fn(),
    redo: vi.fn(),
    deleteSelection: vi.fn(),
    fit: vi.fn(),
    live: false,
    ready,
    ask: vi.fn(async () => 'cancel'),
  };
  const view = render(<Composer commit={commit} actions={actions} />);
  const press = (testId: string, key: string, init: KeyboardEventInit = {}) => {
    const el = view.getByTestId(testId);
    el.focus();
    return fireEvent.keyDown(el, { key, ...init });
  };
  return { commit, actions, press };
}

afterEach(cleanup);

describe('the canvas keys', () => {
  it('move the selection only while the canvas has the focus', () => {
    const { commit, press } = setup();
    for (const target of ['node', 'canvas']) {
      commit.mockClear();
      press(target, 'ArrowUp');
      expect(commit).toHaveBeenCalledTimes(1);
      expect(commit.mock.calls[0][0].nodes[0].position).toEqual({ x: 100, y: 90 });
    }
    commit.mockClear();
    for (const target of ['edge', 'field', 'button']) {
      // Not taken: the focused control gets the key.
      expect(press(target, 'ArrowUp')).toBe(true);
    }
    expect(commit).not.toHaveBeenCalled();
  });

  it('edit and fit only while the canvas has the focus', () => {
    const { actions, press } = setup();
    press('edge', 'Delete');
    press('button', 'f');
    press('field', 'z', { ctrlKey: true });
    expect(actions.deleteSelection).not.toHaveBeenCalled();
    expect(actions.fit).not.toHaveBeenCalled();
    expect(actions.undo).not.toHaveBeenCalled();
    press('node', 'Delete');
    press('canvas', 'f');
    press('canvas', 'z', { ctrlKey: true });
    expect(actions.deleteSelection).toHaveBeenCalledTimes(1);
    expect(actions.fit).toHaveBeenCalledTimes(1);
    expect(actions.undo).toHaveBeenCalledTimes(1);
  });

  it('leave saving and running to every control', () => {
    const { actions, press } = setup();
    press('edge', 's', { ctrlKey: true });
    press('field', 'Enter', { ctrlKey: true });
    expect(actions.save).toHaveBeenCalledTimes(1);
    expect(actions.startRun).toHaveBeenCalledTimes(1);
  });

  it('fit and edit what was just placed while the palette keeps the focus', () => {
    const { actions, commit, press } = setup();
    press('palette-item', 'f');
    press('palette-item', 'Delete');
    press('palette-item', 'ArrowLeft');
    expect(actions.fit).toHaveBeenCalledTimes(1);
    expect(actions.deleteSelection).toHaveBeenCalledTimes(1);
    expect(commit).toHaveBeenCalledTimes(1);
  });

  it('do nothing before the flow is on the canvas', () => {
    const { actions, commit, press } = setup(false);
    press('canvas', 's', { ctrlKey: true });
    press('canvas', 'Enter', { ctrlKey: true });
    press('canvas', 'f');
    press('node', 'Delete');
    press('node', 'ArrowUp');
    expect([actions.save, actions.startRun, actions.fit, actions.deleteSelection].map((f) => (f as ReturnType<typeof vi.fn>).mock.calls.length)).toEqual([0, 0, 0, 0]);
    expect(commit).not.toHaveBeenCalled();
  });
});
