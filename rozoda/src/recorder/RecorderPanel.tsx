// The screen recorder panel: start with the sound choices, stop, the state while recording, the
// saved file with its size and length, and the failures as the desktop words them.
import { useEffect, useState } from 'react';
import { inDesktop } from '../desktop';
import { formatBytes } from '../vitals/history';
import { RailPanel } from '../shell/PanelRail';
import { fileName, formatLength, isBusy } from './state';
import type { Recorder } from './useRecorder';

export function RecorderPanel({ project, recorder, onClose }: { project: string; recorder: Recorder; onClose: () => void }) {
  const desktop = inDesktop();
  const { view, readiness, name, systemSound, microphone } = recorder;
  const [now, setNow] = useState(() => Date.now());
  const { checkReadiness } = recorder;
  useEffect(() => checkReadiness(), [checkReadiness]);

  const recording = view.kind === 'recording' || view.kind === 'stopping';
  useEffect(() => {
    if (!recording) return;
    const timer = window.setInterval(() => setNow(Date.now()), 500);
    return () => window.clearInterval(timer);
  }, [recording]);

  const root = project.trim();
  const start = () => recorder.start(root);
  const stop = () => recorder.stop();

  const canStart = desktop && readiness?.supported === true && root !== '' && !isBusy(view);
  return (
    <RailPanel className="recorder" title="Screen recorder" onClose={onClose}>
      {!desktop && <p className="muted">Screen recording needs the desktop app.</p>}
      {desktop && readiness === null && (
        <p className="muted" data-testid="recorder-checking">
          Checking whether this desktop can record: the media plugins and the desktop's screen-share service. Start waits for
          the answer.
        </p>
      )}
      {readiness && !readiness.supported && (
        <p className="error-text" role="alert" data-testid="recorder-unsupported">
          {readiness.reason}
        </p>
      )}
      {desktop && root === '' && <p className="muted">Choose a project first: recordings go to its video/media folder.</p>}
      <label className="recorder-field">
        Name
        <input value={name} disabled={isBusy(view)} onChange={(e) => recorder.setName(e.target.value)} data-testid="recorder-name" />
      </label>
      <label className="recorder-field">
        <input type="checkbox" checked={systemSound} disabled={isBusy(view)} onChange={(e) => recorder.setSystemSound(e.target.checked)} data-testid="recorder-system-sound" />
        System sound
      </label>
      <label className="recorder-field">
        <input type="checkbox" checked={microphone} disabled={isBusy(view)} onChange={(e) => recorder.setMicrophone(e.target.checked)} data-testid="recorder-microphone" />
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
        {recording && view.started === null && <p>A recording that began earlier is running.</p>}
        {recording && view.started !== null && (
          <>
            <p>
              Recording the {view.started.source} · {formatLength((now - (view.since ?? now)) / 1000)}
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
