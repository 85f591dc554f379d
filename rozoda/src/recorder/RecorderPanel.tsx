// The screen recorder panel: start with the sound choices, stop, the state while recording, the
// saved file with its size and length, and the failures as the desktop words them.
import { useEffect, useReducer, useState } from 'react';
import { failureText, inDesktop } from '../desktop';
import { formatBytes } from '../vitals/history';
import { useShellEvent } from '../shell/hooks';
import { RailPanel } from '../shell/PanelRail';
import { recorderStart, recorderStop, recorderSupported, type Ended, type Readiness } from './api';
import { fileName, formatLength, IDLE, isBusy, recorderReducer } from './state';

export function RecorderPanel({ project, onClose }: { project: string; onClose: () => void }) {
  const desktop = inDesktop();
  const [view, dispatch] = useReducer(recorderReducer, IDLE);
  const [readiness, setReadiness] = useState<Readiness | null>(null);
  const [name, setName] = useState('Recording');
  const [systemSound, setSystemSound] = useState(true);
  const [microphone, setMicrophone] = useState(false);
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    if (!desktop) return;
    recorderSupported()
      .then(setReadiness)
      .catch((e) => setReadiness({ supported: false, reason: failureText(e), how: 'shell' }));
  }, [desktop]);
  useShellEvent<Ended>('screen-recorder', (ended) => dispatch({ type: 'ended', ended }));

  const recording = view.kind === 'recording' || view.kind === 'stopping';
  useEffect(() => {
    if (!recording) return;
    const timer = window.setInterval(() => setNow(Date.now()), 500);
    return () => window.clearInterval(timer);
  }, [recording]);

  const root = project.trim();
  const start = () => {
    dispatch({ type: 'start' });
    recorderStart(root, name, systemSound, microphone)
      .then((started) => dispatch({ type: 'started', started, at: Date.now() }))
      .catch((e) => dispatch({ type: 'startFailed', error: failureText(e) }));
  };
  const stop = () => {
    dispatch({ type: 'stop' });
    void recorderStop().catch(() => {});
  };

  const canStart = desktop && readiness?.supported === true && root !== '' && !isBusy(view);
  return (
    <RailPanel className="recorder" title="Screen recorder" onClose={onClose}>
      {!desktop && <p className="muted">Screen recording needs the desktop app.</p>}
      {readiness && !readiness.supported && (
        <p className="error-text" role="alert" data-testid="recorder-unsupported">
          {readiness.reason}
        </p>
      )}
      {desktop && root === '' && <p className="muted">Choose a project first: recordings go to its video/media folder.</p>}
      <label className="recorder-field">
        Name
        <input value={name} disabled={isBusy(view)} onChange={(e) => setName(e.target.value)} data-testid="recorder-name" />
      </label>
      <label className="recorder-field">
        <input type="checkbox" checked={systemSound} disabled={isBusy(view)} onChange={(e) => setSystemSound(e.target.checked)} data-testid="recorder-system-sound" />
        System sound
      </label>
      <label className="recorder-field">
        <input type="checkbox" checked={microphone} disabled={isBusy(view)} onChange={(e) => setMicrophone(e.target.checked)} data-testid="recorder-microphone" />
        Microphone
      </label>
      <div className="recorder-actions">
        {recording ? (
          <button type="button" onClick={stop} disabled={view.kind === 'stopping'} data-testid="recorder-stop">
            {view.kind === 'stopping' ? 'Stopping…' : '■ Stop'}
          </button>
        ) : (
          <button type="button" onClick={start} disabled={!canStart} data-testid="recorder-start">
            {view.kind === 'starting' ? 'Waiting for the desktop…' : '● Start'}
          </button>
        )}
      </div>
      <div className="recorder-status" aria-live="polite" data-testid="recorder-status">
        {view.kind === 'starting' && <p className="muted">Choose a screen or a window in the desktop's dialog.</p>}
        {recording && (
          <>
            <p>
              Recording the {view.started.source} · {formatLength((now - view.since) / 1000)}
            </p>
            <p className="muted">
              {view.started.width}×{view.started.height} · {view.started.encoder} · {view.started.sound ? 'with sound' : 'no sound'}
            </p>
            {view.started.note && <p className="muted">{view.started.note}</p>}
          </>
        )}
        {view.kind === 'saved' && (
          <>
            <p data-testid="recorder-saved" title={view.file}>
              Saved {fileName(view.file)} · {formatBytes(view.bytes)} · {formatLength(view.seconds)}
            </p>
            {view.bySystem && <p className="muted">The desktop ended the recording.</p>}
            {view.note && <p className="muted">{view.note}</p>}
          </>
        )}
        {view.kind === 'failed' && (
          <p className="error-text" role="alert" data-testid="recorder-error">
            {view.error}
          </p>
        )}
      </div>
    </RailPanel>
  );
}
