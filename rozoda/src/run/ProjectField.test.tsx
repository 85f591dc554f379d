import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { useState } from 'react';
import { ProjectField } from './ProjectField';
import { recentProjects } from './recentProjects';
import { useFlowRun } from './useFlowRun';
import type { FlowDocument } from '../flow/document';

const KEY = 'kestrova.composer.projects';

function Field({ live }: { live: boolean }) {
  const [value, setValue] = useState('');
  return (
    <form>
      <ProjectField value={value} onChange={setValue} live={live} />
    </form>
  );
}

beforeEach(() => localStorage.setItem(KEY, JSON.stringify(['/src/app', '/src/lib'])));
afterEach(() => {
  cleanup();
  localStorage.clear();
  delete window.__KESTROVA_SHELL__;
});

const list = () => screen.queryByTestId('recent-projects');

describe('the recent folders of the Project field', () => {
  it('are picked from the keyboard and by mouse', () => {
    render(<Field live={false} />);
    const field = screen.getByTestId('run-project') as HTMLInputElement;
    field.focus();
    fireEvent.keyDown(field, { key: 'ArrowDown' });
    expect([...list()!.querySelectorAll('li')].map((li) => li.textContent)).toEqual(['/src/app', '/src/lib']);
    fireEvent.keyDown(field, { key: 'ArrowDown' });
    fireEvent.keyDown(field, { key: 'ArrowDown' });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(field.value).toBe('/src/lib');
    expect(list()).toBeNull();
    // Typing offers the folders that hold what was typed.
    fireEvent.change(field, { target: { value: 'app' } });
    expect([...list()!.querySelectorAll('li')].map((li) => li.textContent)).toEqual(['/src/app']);
    fireEvent.mouseDown(list()!.querySelector('li')!);
    expect(field.value).toBe('/src/app');
    expect(list()).toBeNull();
  });

  it('close when a run starts from the keyboard, when a run goes on, on Escape and on leaving', () => {
    const { rerender } = render(<Field live={false} />);
    const field = screen.getByTestId('run-project');
    const opened = () => {
      field.focus();
      fireEvent.keyDown(field, { key: 'ArrowDown' });
      expect(list()).not.toBeNull();
    };
    opened();
    fireEvent.keyDown(field, { key: 'Enter', ctrlKey: true });
    expect(list()).toBeNull();
    opened();
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(list()).toBeNull();
    opened();
    fireEvent.blur(field);
    expect(list()).toBeNull();
    opened();
    rerender(<Field live={true} />);
    expect(list()).toBeNull();
  });
});

describe('the folders remembered', () => {
  // A desktop that starts a run, or refuses it with the text given.
  function desktop(refusal: string | null) {
    window.__KESTROVA_SHELL__ = {
      core: {
        invoke: async (cmd: string) => {
          if (cmd !== 'composer_start_flow_run') return null;
          if (refusal !== null) throw refusal;
          return 'run-1';
        },
        Channel: class {
          id = 1;
          onmessage = () => {};
          toJSON = () => 'kestrova-channel:1';
          close() {}
        },
      },
    } as unknown as NonNullable<Window['__KESTROVA_SHELL__']>;
  }
  const doc = { nodes: [], edges: [] } as unknown as FlowDocument;

  it('are only those a run started on', async () => {
    for (const [folder, refusal, remembered] of [
      ['/gone', 'workspace "/gone" is not a directory', false],
      ['/src/new', null, true],
    ] as const) {
      desktop(refusal);
      const { result } = renderHook(() => useFlowRun(() => doc, 'hi', folder, () => {}));
      await act(() => result.current.startRun());
      expect([folder, recentProjects().includes(folder)]).toEqual([folder, remembered]);
    }
    expect(recentProjects()[0]).toBe('/src/new');
  });
});
