import { useEffect, useMemo, useRef } from 'react';
import { inDesktop } from '../desktop';
import type { FlowDocument } from '../flow/document';
import { describe } from '../shell/hooks';
import * as api from './api';
import { Autosaver, keepUnwritten } from './autosave';

// Autosave of the canvas, with what the editor needs to carry on after a restart: each change
// once the last canvas is back, and what is pending when the page goes away.
export function useAutosave(
  document_: FlowDocument,
  savedId: string | null,
  dirty: boolean,
  restored: boolean,
  setNotice: (text: string) => void,
) {
  const autosaver = useMemo(
    () =>
      new Autosaver<unknown>(
        (doc) => (inDesktop() ? api.autosaveFlow(doc as FlowDocument) : Promise.resolve(null)),
        800,
        undefined,
        (e) => setNotice(`Autosave failed: ${describe(e)}`),
      ),
    // The notice setter of a state hook never changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  const documentText = useMemo(() => JSON.stringify(document_), [document_]);
  const lastAutosaved = useRef<string | null>(null);
  useEffect(() => {
    if (!restored) return;
    const key = `${documentText}|${savedId}|${dirty}`;
    if (key === lastAutosaved.current) return;
    lastAutosaved.current = key;
    autosaver.schedule({ ...document_, editor: { flowId: savedId, dirty } });
  }, [restored, documentText, document_, savedId, dirty, autosaver]);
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
