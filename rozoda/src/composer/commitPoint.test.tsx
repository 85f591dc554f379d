import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useEffect, useRef, useState } from 'react';
import { Inspector } from '../Inspector';
import { initialData, type CanvasNode, type NodeData } from '../flow/document';
import { commitEdits } from './commitPoint';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const AGENT: CanvasNode = {
  id: 'agent-1',
  type: 'agent',
  position: { x: 0, y: 0 },
  data: { ...initialData('agent', 'Agent 1'), agentConfig: { ...initialData('agent', 'Agent 1').agentConfig, model: 'local:old-model' } },
};

// The composer in small: the node in state and in a ref the actions read (as the canvas keeps
// it), a count of the edits handed over, and the two ways an action starts: a shortcut caught on
// the window and a button.
function Composer({ onAction }: { onAction: (model: unknown, edits: number) => void }) {
  const [node, setNode] = useState<CanvasNode>(AGENT);
  const nodeRef = useRef(node);
  nodeRef.current = node;
  const edits = useRef(0);
  const act = () => {
    commitEdits();
    onAction(nodeRef.current.data.agentConfig?.model, edits.current);
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey && (e.key === 'Enter' || e.key === 's')) act();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  });
  return (
    <>
      <Inspector
        node={node}
        nodes={[node]}
        meta={{ id: 'f', name: 'F', description: '' }}
        problems={[]}
        tools={[]}
        onNodeData={(_id, change: (d: NodeData) => NodeData) => {
          edits.current++;
          const next = { ...nodeRef.current, data: change(nodeRef.current.data) };
          nodeRef.current = next;
          setNode(next);
        }}
        onMeta={() => {}}
      />
      <button type="button" onClick={act}>
        Run
      </button>
    </>
  );
}

describe('the commit point', () => {
  it.each([
    ['Ctrl+Enter', (field: HTMLElement) => fireEvent.keyDown(field, { key: 'Enter', ctrlKey: true })],
    ['Ctrl+S', (field: HTMLElement) => fireEvent.keyDown(field, { key: 's', ctrlKey: true })],
    ['a button pressed without leaving the field', () => fireEvent.click(screen.getByText('Run'))],
  ])('hands the typed model to %s at once, before any pause, and keeps the focus in the field', (_how, press) => {
    vi.useFakeTimers();
    const seen: [unknown, number][] = [];
    render(<Composer onAction={(model, edits) => seen.push([model, edits])} />);
    const field = screen.getByTestId('field-model');
    field.focus();
    fireEvent.change(field, { target: { value: 'local:slow-model' } });
    press(field);
    expect(seen).toEqual([['local:slow-model', 1]]);
    expect(document.activeElement).toBe(field);
    // The pause that follows hands nothing over again: the typing stays one edit.
    vi.advanceTimersByTime(2000);
    fireEvent.blur(field);
    press(field);
    expect(seen[1]).toEqual(['local:slow-model', 1]);
  });

  it('leaves the flow as it is when nothing is being typed', () => {
    const seen: [unknown, number][] = [];
    render(<Composer onAction={(model, edits) => seen.push([model, edits])} />);
    fireEvent.click(screen.getByText('Run'));
    expect(seen).toEqual([['local:old-model', 0]]);
  });
});
