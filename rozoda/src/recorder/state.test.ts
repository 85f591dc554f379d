import { describe, expect, it } from 'vitest';
import type { Started } from './api';
import { fileName, formatLength, IDLE, isBusy, recorderReducer, type RecorderView } from './state';

const STARTED: Started = { width: 1001, height: 601, source: 'window', encoder: 'x264', sound: false, note: null };

describe('recorderReducer', () => {
  it('goes from idle through recording to saved', () => {
    let v: RecorderView = IDLE;
    v = recorderReducer(v, { type: 'start' });
    expect(v.kind).toBe('starting');
    v = recorderReducer(v, { type: 'started', started: STARTED, at: 1000 });
    expect(v).toEqual({ kind: 'recording', started: STARTED, since: 1000 });
    v = recorderReducer(v, { type: 'stop' });
    expect(v.kind).toBe('stopping');
    v = recorderReducer(v, {
      type: 'ended',
      ended: { state: 'saved', file: '/p/video/media/Demo.mp4', bytes: 2048, seconds: 2.5, bySystem: false, note: null },
    });
    expect(v).toEqual({ kind: 'saved', file: '/p/video/media/Demo.mp4', bytes: 2048, seconds: 2.5, bySystem: false, note: null });
    expect(isBusy(v)).toBe(false);
  });

  it('treats a cancelled picker as a return to idle and other refusals as failures', () => {
    expect(recorderReducer({ kind: 'starting' }, { type: 'startFailed', error: 'cancelled' })).toEqual(IDLE);
    expect(recorderReducer({ kind: 'starting' }, { type: 'startFailed', error: 'no PipeWire here' })).toEqual({
      kind: 'failed',
      error: 'no PipeWire here',
    });
  });

  it('a recording this page lost sight of shows as running, so it can be stopped', () => {
    let v = recorderReducer({ kind: 'starting' }, { type: 'startFailed', error: 'A recording is already running' });
    expect(v).toEqual({ kind: 'recording', started: null, since: null });
    v = recorderReducer(v, { type: 'stop' });
    expect(v).toEqual({ kind: 'stopping', started: null, since: null });
    v = recorderReducer(v, { type: 'ended', ended: { state: 'saved', file: '/p/a.mp4', bytes: 1, seconds: 1, bySystem: false, note: null } });
    expect(v.kind).toBe('saved');
  });

  it('never stays on "Stopping…" when the desktop says nothing runs any more', () => {
    const stopping: RecorderView = { kind: 'stopping', started: STARTED, since: 0 };
    expect(recorderReducer(stopping, { type: 'stopAnswered', delivered: true })).toBe(stopping);
    expect(recorderReducer(stopping, { type: 'stopAnswered', delivered: false })).toEqual(IDLE);
    // A late answer changes nothing once the end was seen.
    const saved = recorderReducer(stopping, { type: 'ended', ended: { state: 'failed', error: 'x' } });
    expect(recorderReducer(saved, { type: 'stopAnswered', delivered: false })).toBe(saved);
  });

  it('shows a failed end with its text, also while stopping', () => {
    const stopping: RecorderView = { kind: 'stopping', started: STARTED, since: 0 };
    expect(recorderReducer(stopping, { type: 'ended', ended: { state: 'failed', error: 'nothing was recorded' } })).toEqual({
      kind: 'failed',
      error: 'nothing was recorded',
    });
  });

  it('ignores a second start while busy and a stop when not recording', () => {
    const rec: RecorderView = { kind: 'recording', started: STARTED, since: 5 };
    expect(recorderReducer(rec, { type: 'start' })).toBe(rec);
    expect(recorderReducer(IDLE, { type: 'stop' })).toBe(IDLE);
    expect(recorderReducer({ kind: 'starting' }, { type: 'stop' })).toEqual({ kind: 'starting' });
  });
});

describe('formatting', () => {
  it('writes lengths as m:ss or h:mm:ss', () => {
    expect(formatLength(0)).toBe('0:00');
    expect(formatLength(2.9)).toBe('0:02');
    expect(formatLength(61)).toBe('1:01');
    expect(formatLength(3600 + 62)).toBe('1:01:02');
    expect(formatLength(-3)).toBe('0:00');
  });
  it('shows the file name of a saved path', () => {
    expect(fileName('/p/video/media/Résumé 2.mp4')).toBe('Résumé 2.mp4');
    expect(fileName('plain.webm')).toBe('plain.webm');
  });
});
