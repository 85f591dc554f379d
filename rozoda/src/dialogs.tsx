// Modal questions in the page's own look (the web engine's dialogs would block the window).
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { flowIdProblem } from './flow/document';

export interface Choice {
  label: string;
  value: string;
  primary?: boolean;
  danger?: boolean;
  // The choice that has the focus when the question opens, so Enter takes it.
  focus?: boolean;
}

interface Asked {
  title: string;
  body: ReactNode;
  choices: Choice[];
  resolve: (v: string) => void;
}

function Modal({ title, children, onCancel }: { title: string; children: ReactNode; onCancel: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = ref.current;
    // The element marked for the focus wins wherever it stands; then the primary button, then
    // the first field or button.
    const first =
      el?.querySelector<HTMLElement>('[data-autofocus]') ??
      el?.querySelector<HTMLElement>('button.primary') ??
      el?.querySelector<HTMLElement>('input, button');
    first?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        e.preventDefault();
        onCancel();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [onCancel]);
  return (
    <div className="modal-backdrop">
      <div className="modal" role="dialog" aria-modal="true" aria-label={title} ref={ref}>
        <h2>{title}</h2>
        {children}
      </div>
    </div>
  );
}

// `ask(title, body, choices)` shows the question and resolves with the chosen value ("cancel"
// when dismissed).
export function useAsk(): [(title: string, body: ReactNode, choices: Choice[]) => Promise<string>, ReactNode] {
  const [asked, setAsked] = useState<Asked | null>(null);
  const ask = useCallback(
    (title: string, body: ReactNode, choices: Choice[]) =>
      new Promise<string>((resolve) => setAsked({ title, body, choices, resolve })),
    [],
  );
  const answer = useCallback(
    (v: string) => {
      asked?.resolve(v);
      setAsked(null);
    },
    [asked],
  );
  const cancel = useCallback(() => answer('cancel'), [answer]);
  const view = asked ? (
    <Modal title={asked.title} onCancel={cancel}>
      <div className="modal-body">{asked.body}</div>
      <div className="modal-actions">
        {asked.choices.map((c) => (
          <button
            key={c.value}
            type="button"
            className={c.primary ? 'primary' : c.danger ? 'danger' : undefined}
            data-autofocus={c.focus ? true : undefined}
            data-choice={c.value}
            onClick={() => answer(c.value)}
          >
            {c.label}
          </button>
        ))}
      </div>
    </Modal>
  ) : null;
  return [ask, view];
}

// Asks the id a flow is saved under. A flow that still has no name of its own (`untitled`) is
// offered its id as its name, so saved flows can be told apart in the list.
export function SaveDialog({
  initialId,
  existing,
  untitled = false,
  onSave,
  onCancel,
}: {
  initialId: string;
  existing: string[];
  untitled?: boolean;
  onSave: (id: string, name: string | null) => void;
  onCancel: () => void;
}) {
  const [id, setId] = useState(initialId);
  const [named, setNamed] = useState(untitled);
  const problem = flowIdProblem(id);
  const replaces = problem === null && existing.includes(id) && id !== initialId;
  return (
    <Modal title="Save flow" onCancel={onCancel}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (problem === null) onSave(id, untitled && named ? id : null);
        }}
      >
        <label className="field">
          <span>Flow id (its file name)</span>
          <input data-autofocus data-testid="save-id" value={id} onChange={(e) => setId(e.target.value)} spellCheck={false} />
        </label>
        <p className="muted small">
          1 to 64 characters: lowercase letters a–z, digits, "_" and "-". The ids "ws" and "run" are reserved.
        </p>
        {problem && (
          <p className="field-problem" role="alert">
            {problem}
          </p>
        )}
        {replaces && <p className="warn">A saved flow with this id exists; saving replaces it.</p>}
        {untitled && (
          <label className="field field-toggle">
            <input type="checkbox" data-testid="save-name-from-id" checked={named} onChange={(e) => setNamed(e.target.checked)} />
            <span>Name the flow "{id}" too (it is still called "Untitled flow")</span>
          </label>
        )}
        <div className="modal-actions">
          <button type="button" onClick={onCancel}>
            Cancel
          </button>
          <button type="submit" className="primary" disabled={problem !== null} data-testid="save-confirm">
            Save
          </button>
        </div>
      </form>
    </Modal>
  );
}
