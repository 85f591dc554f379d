// What the recorder panel shows, as a pure state machine: the commands' answers and the
// "screen-recorder" event move it from one state to the next.
import type { Ended, Started } from './api';

export type RecorderView =
  | { kind: 'idle' }
  | { kind: 'starting' }
  // `started` is null for a recording this page did not see begin (the desktop says one runs).
  | { kind: 'recording'; started: Started | null; since: number | null }
  | { kind: 'stopping'; started: Started | null; since: number | null }
  | { kind: 'saved'; file: string; bytes: number; seconds: number; bySystem: boolean; note: string | null }
  | { kind: 'failed'; error: string };

export type RecorderAction =
  | { type: 'start' }
  | { type: 'started'; started: Started; at: number }
  | { type: 'startFailed'; error: string }
  | { type: 'stop' }
  // The desktop's answer to a stop: false when no recording was running any more.
  | { type: 'stopAnswered'; delivered: boolean }
  | { type: 'ended'; ended: Ended };

// The desktop's refusal of a second recording.
export const ALREADY_RUNNING = 'A recording is already running';

export const IDLE: RecorderView = { kind: 'idle' };

export function recorderReducer(view: RecorderView, action: RecorderAction): RecorderView {
  switch (action.type) {
    case 'start':
      return isBusy(view) ? view : { kind: 'starting' };
    case 'started':
      return { kind: 'recording', started: action.started, since: action.at };
    case 'startFailed':
      // Cancelling the desktop's picker is the user's own choice, not a failure.
      if (action.error === 'cancelled') return IDLE;
      // One is running that this page lost sight of (it was reloaded): show it, so it can be
      // stopped from here.
      if (action.error === ALREADY_RUNNING) return { kind: 'recording', started: null, since: null };
      return { kind: 'failed', error: action.error };
    case 'stop':
      return view.kind === 'recording' ? { kind: 'stopping', started: view.started, since: view.since } : view;
    case 'stopAnswered':
      // Nothing was running any more: its end was missed, and the view must not wait for it.
      return !action.delivered && view.kind === 'stopping' ? IDLE : view;
    case 'ended':
      if (action.ended.state === 'saved') {
        const { file, bytes, seconds, bySystem, note } = action.ended;
        return { kind: 'saved', file, bytes, seconds, bySystem, note };
      }
      return { kind: 'failed', error: action.ended.error };
  }
}

export const isBusy = (v: RecorderView) => v.kind === 'starting' || v.kind === 'recording' || v.kind === 'stopping';

// m:ss, or h:mm:ss from an hour on.
export function formatLength(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

// The last part of a path, for showing a saved file.
export const fileName = (path: string) => path.split('/').filter(Boolean).pop() ?? path;
