import { useEffect, useMemo, useRef } from 'react';
import { inDesktop, onWindowClose } from '../desktop';
import type { FlowDocument } from '../flow/document';
import { describe } from '../shell/hooks';
import * as api from './api';
import { Autosaver, flushBeforeClose, keepUnwritten } from './autosave';
import { commitEdits, watchDrafts, withDrafts } from './commitPoint';

// How long after an edit it is written at the latest, a key typed into a field as much as any
// other edit (the autosave takes a field's text as it is typed, not when it is handed over): a
// crash of the page loses no more than this and the write itself, which on a busy machine takes
// as long again; together well within 0.3 s.
export const AUTOSAVE_WITHIN_MS = 100;

// Autosave of the canvas, with what the editor needs to carry on after a restart (the saved flow it
// is, whether it has unsaved changes, the run's input): each change once the last canvas is back,
// and what is pending when the window closes or the page goes away.
export function useAutosave(
  document_: FlowDocument,
  savedId: string | null,
  dirty: boolean,
  input: string,
  restored: boolean,
  setNotice: (text: string) => void,
) {
  const autosaver = useMemo(
    () =>
      new Autosaver<unknown>(
        (doc) => (inDesktop() ? api.autosaveFlow(doc as FlowDocument) : Promise.resolve(null)),
        AUTOSAVE_WITHIN_MS,
        undefined,
        (e) => setNotice(`Autosave failed: ${describe(e)}`),
      ),
    // The notice setter of a state hook never changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  const documentText = useMemo(() => JSON.stringify(document_), [document_]);
  const lastAutosaved = useRef<string | null>(null);
  // Schedules the canvas as it is in this render with what the fields hold typed, when it differs
  // from the last one scheduled. A typed text not handed over yet is an unsaved change.
  const scheduleNow = useRef(() => {});
  scheduleNow.current = () => {
    if (!restored) return;
    const drafted = withDrafts(document_);
    const changed = dirty || drafted !== document_;
    const key = JSON.stringify([drafted === document_ ? documentText : JSON.stringify(drafted), savedId, changed, input]);
    if (key === lastAutosaved.current) return;
    lastAutosaved.current = key;
    autosaver.schedule({ ...drafted, editor: { flowId: savedId, dirty: changed, input } });
  };
  useEffect(() => scheduleNow.current(), [restored, documentText, document_, savedId, dirty, input, autosaver]);
  // Each key typed into a field.
  useEffect(() => watchDrafts(() => scheduleNow.current()), []);
  // The window closing (its close button, the window manager, the program ending): the field
  // being typed in hands over its text, the canvas is drawn with it, and whatever is not written
  // yet is written before the window goes.
  useEffect(
    () =>
      onWindowClose(async () => {
        commitEdits();
        scheduleNow.current();
        await flushBeforeClose(autosaver, localStorage);
      }),
    [autosaver],
  );
  // A page going away (a reload, the window closing) cancels the requests it makes, so a call to
  // the desktop then is refused and the edit lost. What is not written yet is kept in the page's
  // own storage instead, at once, and the next start takes it from there.
  useEffect(() => {
    const keep = () => {
      const value = autosaver.unwritten();
      autosaver.cancel();
      if (value !== null) keepUnwritten(localStorage, value);
    };
    window.addEventListener('pagehide', keep);
    window.addEventListener('beforeunload', keep);
    return () => {
      window.removeEventListener('pagehide', keep);
      window.removeEventListener('beforeunload', keep);
    };
  }, [autosaver]);
}
