// The screen recorder's state, kept by the page above the rail: a recording goes on while its
// panel is closed or another panel is open, and the panel shows it again when it comes back.
import { useCallback, useEffect, useReducer, useRef, useState } from 'react';
import { failureText, inDesktop } from '../desktop';
import { useShellEvent } from '../shell/hooks';
import { recorderStart, recorderStop, recorderSupported, type Ended, type Readiness } from './api';
import { IDLE, recorderReducer, type RecorderView } from './state';

// While "Stopping…" shows, the desktop is asked again this often; an answer that nothing runs
// any more ends the wait even when the end event was missed.
export const STOP_RECHECK_MS = 4000;

export interface Recorder {
  view: RecorderView;
  // null while the desktop is still being asked.
  readiness: Readiness | null;
  checkReadiness: () => void;
  name: string;
  setName: (v: string) => void;
  systemSound: boolean;
  setSystemSound: (v: boolean) => void;
  microphone: boolean;
  setMicrophone: (v: boolean) => void;
  start: (projectRoot: string) => void;
  stop: () => void;
}

export function useRecorder(): Recorder {
  const [view, dispatch] = useReducer(recorderReducer, IDLE);
  const [readiness, setReadiness] = useState<Readiness | null>(null);
  const [name, setName] = useState('Recording');
  const [systemSound, setSystemSound] = useState(true);
  const [microphone, setMicrophone] = useState(false);
  const asked = useRef(false);

  useShellEvent<Ended>('screen-recorder', (ended) => dispatch({ type: 'ended', ended }));

  // Asked once, when the panel is first opened: the answer takes seconds (the media plugins are
  // loaded for it), and nothing else needs it.
  const checkReadiness = useCallback(() => {
    if (asked.current || !inDesktop()) return;
    asked.current = true;
    recorderSupported()
      .then(setReadiness)
      .catch((e) => setReadiness({ supported: false, reason: failureText(e), how: 'shell' }));
  }, []);

  const askStop = useCallback(() => {
    recorderStop()
      .then((delivered) => dispatch({ type: 'stopAnswered', delivered: delivered === true }))
      .catch(() => {});
  }, []);

  const start = useCallback((projectRoot: string) => {
    dispatch({ type: 'start' });
    recorderStart(projectRoot, name, systemSound, microphone)
      .then((started) => dispatch({ type: 'started', started, at: Date.now() }))
      .catch((e) => dispatch({ type: 'startFailed', error: failureText(e) }));
  }, [name, systemSound, microphone]);

  const stop = useCallback(() => {
    dispatch({ type: 'stop' });
    askStop();
  }, [askStop]);

  const stopping = view.kind === 'stopping';
  useEffect(() => {
    if (!stopping) return;
    const timer = window.setInterval(askStop, STOP_RECHECK_MS);
    return () => window.clearInterval(timer);
  }, [stopping, askStop]);

  return { view, readiness, checkReadiness, name, setName, systemSound, setSystemSound, microphone, setMicrophone, start, stop };
}
