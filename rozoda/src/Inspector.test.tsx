import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { Inspector } from './Inspector';
import { initialData, type CanvasNode, type NodeData } from './flow/document';
import type { ModelSources } from './models';
import { checkDocument } from './flow/check';
import { toDocument } from './flow/document';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const AGENT: CanvasNode = { id: 'agent-1', type: 'agent', position: { x: 0, y: 0 }, data: initialData('agent', 'Agent 1') };

function Harness({ seen, start = AGENT, sources = null }: { seen: (n: CanvasNode) => void; start?: CanvasNode; sources?: ModelSources | null }) {
  const [node, setNode] = useState<CanvasNode>(start);
  seen(node);
  return (
    <Inspector
      node={node}
      nodes={[node]}
      meta={{ id: 'f', name: 'F', description: '' }}
      problems={[{ nodeId: 'agent-1', field: 'maxSteps', text: 'invalid digit found in string' }]}
      tools={[
        { id: 'id-read', name: 'read_file' },
        { id: 'id-list', name: 'list_dir' },
      ]}
      onNodeData={(_id, change: (d: NodeData) => NodeData) => setNode((n) => ({ ...n, data: change(n.data) }))}
      onMeta={() => {}}
      modelSources={sources}
    />
  );
}

describe('inspector', () => {
  it('edits made one right after another all stay (a late report never undoes a newer edit)', () => {
    vi.useFakeTimers();
    let node!: CanvasNode;
    render(<Harness seen={(n) => (node = n)} />);
    const name = screen.getByTestId('field-name');
    const model = screen.getByTestId('field-model');
    fireEvent.change(name, { target: { value: 'Planner' } });
    fireEvent.blur(name);
    fireEvent.change(model, { target: { value: 'local:test-model' } });
    fireEvent.blur(model);
    fireEvent.click(screen.getByLabelText('read_file'));
    fireEvent.click(screen.getByLabelText('list_dir'));
    act(() => vi.advanceTimersByTime(2000));
    expect(node.data.name).toBe('Planner');
    expect(node.data.agentConfig?.model).toBe('local:test-model');
    expect(node.data.agentConfig?.tools).toEqual(['id-read', 'id-list']);
  });

  it('keys typed while a handed-over text is on its way into the flow stay in the field', () => {
    // On a busy machine the flow takes in a handed-over text a moment later; the typist has
    // gone on meanwhile, and the text coming back must not put the field back to what it was.
    vi.useFakeTimers();
    let node!: CanvasNode;
    function Late() {
      const [n, setNode] = useState<CanvasNode>(AGENT);
      node = n;
      return (
        <Inspector
          node={n}
          nodes={[n]}
          meta={{ id: 'f', name: 'F', description: '' }}
          problems={[]}
          tools={[]}
          onNodeData={(_id, change: (d: NodeData) => NodeData) =>
            window.setTimeout(() => setNode((m) => ({ ...m, data: change(m.data) })), 50)
          }
          onMeta={() => {}}
          modelSources={null}
        />
      );
    }
    render(<Late />);
    const model = screen.getByTestId('field-model') as HTMLInputElement;
    fireEvent.change(model, { target: { value: 'local:te' } });
    act(() => vi.advanceTimersByTime(400));
    fireEvent.change(model, { target: { value: 'local:tes' } });
    act(() => vi.advanceTimersByTime(50));
    expect(node.data.agentConfig?.model).toBe('local:te');
    expect(model.value).toBe('local:tes');
    fireEvent.change(model, { target: { value: 'local:test' } });
    act(() => vi.advanceTimersByTime(1000));
    expect(model.value).toBe('local:test');
    expect(node.data.agentConfig?.model).toBe('local:test');
  });

  it('a paused typist is reported once, after the pause', () => {
    vi.useFakeTimers();
    let node!: CanvasNode;
    render(<Harness seen={(n) => (node = n)} />);
    const prompt = screen.getByTestId('field-system-prompt');
    fireEvent.change(prompt, { target: { value: 'Be' } });
    act(() => vi.advanceTimersByTime(200));
    fireEvent.change(prompt, { target: { value: 'Be brief.' } });
    act(() => vi.advanceTimersByTime(399));
    expect(node.data.agentConfig?.systemPrompt).toBe('');
    act(() => vi.advanceTimersByTime(1));
    expect(node.data.agentConfig?.systemPrompt).toBe('Be brief.');
  });

  it("edits a trigger's message inside its payload, keeping the payload's other keys", () => {
    const cases: [NodeData['payload'], NodeData['payload']][] = [
      [{ message: 'hi', source: 'chat' }, { message: 'go on', source: 'chat' }],
      [undefined, { message: 'go on' }],
      [['not', 'an', 'object'], { message: 'go on' }],
    ];
    for (const [before, after] of cases) {
      let node!: CanvasNode;
      const trigger: CanvasNode = { id: 't', type: 'message_trigger', position: { x: 0, y: 0 }, data: { name: 'T', payload: before } };
      render(<Harness start={trigger} seen={(n) => (node = n)} />);
      const message = screen.getByLabelText('Message');
      fireEvent.change(message, { target: { value: 'go on' } });
      fireEvent.blur(message);
      expect(node.data.payload).toEqual(after);
      cleanup();
    }
  });

  it("shows the desktop reader's text at the field it concerns", () => {
    render(<Harness seen={() => {}} />);
    expect(screen.getByRole('alert').textContent).toBe('invalid digit found in string');
  });

  it('says what the reasoning format does next to it, and suggests the user’s own models', () => {
    render(
      <Inspector
        node={AGENT}
        nodes={[AGENT]}
        meta={{ id: 'f', name: 'F', description: '' }}
        problems={[]}
        tools={[]}
        onNodeData={() => {}}
        onMeta={() => {}}
        modelSources={{
          providers: { file: 'p', state: 'ok', problem: null, kinds: ['local'] },
          customModels: { file: 'c', state: 'missing', problem: 'x', ids: [] },
        }}
      />,
    );
    // A new agent shows the reasoning a model sends apart from its answer.
    expect(screen.getByTestId('reasoning-help').textContent).toMatch(/^Reasoning the server sends apart \(reasoning_content or reasoning\) is shown as reasoning/);
    const options = [...document.querySelectorAll('#model-presets option')].map((o) => o.getAttribute('value'));
    expect(options[0]).toBe('local:');
    expect(options).not.toContain('atlas:zai-org/glm-4.7');
  });

  it('says, as the model is typed and before it is handed over, that its provider kind is not one of the user’s', () => {
    vi.useFakeTimers();
    let node!: CanvasNode;
    const { rerender } = render(<Harness seen={(n) => (node = n)} />);
    const sources = {
      providers: { file: 'p', state: 'ok' as const, problem: null, kinds: ['local'] },
      customModels: { file: 'c', state: 'missing' as const, problem: 'x', ids: [] },
    };
    rerender(<Harness seen={(n) => (node = n)} sources={sources} />);
    const model = screen.getByTestId('field-model');
    fireEvent.change(model, { target: { value: 'ocal:qwen' } });
    expect(screen.getByTestId('field-model-note').textContent).toBe(
      '"ocal" is not one of your providers (yours are "local"): the part before the colon names the provider.',
    );
    expect(node.data.agentConfig?.model ?? null).toBeNull();
    fireEvent.change(model, { target: { value: 'local:qwen' } });
    expect(screen.queryByTestId('field-model-note')).toBeNull();
  });

  it('keeps the room of the model field\'s remarks whether or not one shows, so the tools list below never moves', () => {
    vi.useFakeTimers();
    function Checked() {
      const [node, setNode] = useState<CanvasNode>(AGENT);
      const problems = checkDocument(toDocument({ id: 'f', name: 'F', description: '' }, [node], []));
      return (
        <Inspector
          node={node}
          nodes={[node]}
          meta={{ id: 'f', name: 'F', description: '' }}
          problems={problems}
          tools={[{ id: 'id-read', name: 'read_file' }]}
          onNodeData={(_id, change: (d: NodeData) => NodeData) => setNode((n) => ({ ...n, data: change(n.data) }))}
          onMeta={() => {}}
          modelSources={{
            providers: { file: 'p', state: 'ok', problem: null, kinds: ['local'] },
            customModels: { file: 'c', state: 'missing', problem: 'x', ids: [] },
          }}
        />
      );
    }
    render(<Checked />);
    const slot = screen.getByTestId('field-model-remarks');
    const tools = document.querySelector('.tools-list')!;
    const reserved = slot.style.minHeight;
    expect(reserved).toBe('calc(3 * var(--slot-line))');
    // What lies between the slot and the tools list: the suggestions and the system prompt.
    const between = () => {
      const out: Element[] = [];
      for (let e = slot.nextElementSibling; e && e !== tools; e = e.nextElementSibling) out.push(e);
      return out.map((e) => e.tagName);
    };
    expect(between()).toEqual(['DATALIST', 'LABEL']);
    expect(slot.textContent).toBe('an agent node has no model selected');
    const model = screen.getByTestId('field-model');
    fireEvent.change(model, { target: { value: 'ocal:m' } });
    expect(screen.getByTestId('field-model-remarks')).toBe(slot);
    expect(slot.textContent).toContain('"ocal" is not one of your providers');
    fireEvent.change(model, { target: { value: 'local:m' } });
    act(() => vi.advanceTimersByTime(400));
    // Handed over: the line is gone, its room stays, and nothing came between.
    expect(screen.getByTestId('field-model-remarks')).toBe(slot);
    expect(slot.textContent).toBe('');
    expect(slot.style.minHeight).toBe(reserved);
    expect(between()).toEqual(['DATALIST', 'LABEL']);
  });

  it('keeps the room a remark took when it wrapped onto more lines than the room kept, after the remark has gone', () => {
    vi.useFakeTimers();
    // A narrow inspector: each remark line of about 30 characters takes 16 px.
    const height = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'offsetHeight');
    Object.defineProperty(HTMLElement.prototype, 'offsetHeight', {
      configurable: true,
      get(this: HTMLElement) {
        return Math.ceil((this.textContent ?? '').length / 30) * 16;
      },
    });
    try {
      const sources = {
        providers: { file: 'p', state: 'ok' as const, problem: null, kinds: ['local'] },
        customModels: { file: 'c', state: 'missing' as const, problem: 'x', ids: [] },
      };
      render(<Harness seen={() => {}} sources={sources} />);
      const slot = screen.getByTestId('field-model-remarks');
      const model = screen.getByTestId('field-model');
      model.focus();
      fireEvent.change(model, { target: { value: 'ocal:qwen' } });
      const note = screen.getByTestId('field-model-note').textContent!;
      const tall = Math.ceil(note.length / 30) * 16;
      expect(tall).toBeGreaterThan(3 * 16);
      expect(slot.style.minHeight).toBe(`max(calc(3 * var(--slot-line)), ${tall}px)`);
      // The typo corrected: the remark goes, its room stays, also once handed over.
      fireEvent.change(model, { target: { value: 'local:qwen' } });
      expect(screen.queryByTestId('field-model-note')).toBeNull();
      expect(slot.style.minHeight).toBe(`max(calc(3 * var(--slot-line)), ${tall}px)`);
      act(() => vi.advanceTimersByTime(400));
      expect(slot.style.minHeight).toBe(`max(calc(3 * var(--slot-line)), ${tall}px)`);
    } finally {
      if (height) Object.defineProperty(HTMLElement.prototype, 'offsetHeight', height);
    }
  });
});
