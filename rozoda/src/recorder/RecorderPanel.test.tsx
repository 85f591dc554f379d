import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { RecorderPanel } from './RecorderPanel';
import { useRecorder } from './useRecorder';
import type { Ended } from './api';

// The page as App holds the recorder: its state above the rail, the panel opened and closed.
function Harness({ project }: { project: string }) {
  const recorder = useRecorder();
  const [open, setOpen] = useState(true);
  return (
    <>
      <button type="button" data-testid="toggle" onClick={() => setOpen((o) => !o)}>
        toggle
      </button>
      {open && <RecorderPanel project={project} recorder={recorder} onClose={() => setOpen(false)} />}
    </>
  );
}

let invoke: ReturnType<typeof vi.fn>;
let emit: ((payload: Ended) => void) | null;
let startAnswer: () => Promise<unknown>;

beforeEach(() => {
  emit = null;
  startAnswer = () =>
    Promise.resolve({ width: 641, height: 481, source: 'screen', encoder: 'OpenH264', sound: false, note: 'Recording without sound: no server' });
  invoke = vi.fn((cmd: string) => {
    if (cmd === 'recorder_supported') return Promise.resolve({ supported: true, reason: null, how: 'shell' });
    if (cmd === 'recorder_start') return startAnswer();
    if (cmd === 'recorder_stop') return Promise.resolve(true);
    return Promise.reject(`unexpected ${cmd}`);
  });
  const listen = vi.fn((name: string, handler: (e: { event: string; payload: Ended }) => void) => {
    if (name === 'screen-recorder') emit = (payload) => handler({ event: name, payload });
    return Promise.resolve(() => {
      emit = null;
    });
  });
  (window as unknown as { __KESTROVA_SHELL__: unknown }).__KESTROVA_SHELL__ = { core: { invoke }, event: { listen } };
});

afterEach(() => {
  cleanup();
  delete (window as unknown as { __KESTROVA_SHELL__?: unknown }).__KESTROVA_SHELL__;
});

describe('RecorderPanel', () => {
  it('starts with the chosen sound, shows the recording, stops and shows the saved file', async () => {
    render(<Harness project="/home/u/app" />);
    const startButton = await screen.findByTestId('recorder-start');
    await waitFor(() => expect((startButton as HTMLButtonElement).disabled).toBe(false));
    fireEvent.change(screen.getByTestId('recorder-name'), { target: { value: 'Demo' } });
    fireEvent.click(screen.getByTestId('recorder-system-sound'));
    fireEvent.click(screen.getByTestId('recorder-microphone'));
    fireEvent.click(startButton);
    expect(invoke).toHaveBeenCalledWith('recorder_start', { projectRoot: '/home/u/app', name: 'Demo', systemSound: false, microphone: true }, undefined);
    await screen.findByText('Recording the screen', { exact: false });
    expect(screen.getByText('641×481 · OpenH264 · no sound')).toBeTruthy();
    expect(screen.getByText('Recording without sound: no server')).toBeTruthy();
    fireEvent.click(screen.getByTestId('recorder-stop'));
    expect(invoke).toHaveBeenCalledWith('recorder_stop', undefined, undefined);
    expect(screen.getByTestId('recorder-stop').textContent).toBe('Stopping…');
    act(() => emit?.({ state: 'saved', file: '/home/u/app/video/media/Demo.mp4', bytes: 3 * 1024 * 1024, seconds: 65, bySystem: true, note: null }));
    expect(screen.getByTestId('recorder-saved').textContent).toBe('Saved Demo.mp4 · 3.0 MiB · 1:05');
    expect(screen.getByText('The desktop ended the recording.')).toBeTruthy();
    expect(screen.getByTestId('recorder-start')).toBeTruthy();
  });

  it('shows refusals and failed ends as the desktop words them, as text', async () => {
    startAnswer = () => Promise.reject('The desktop ended Start without an answer');
    render(<Harness project="/p" />);
    const startButton = await screen.findByTestId('recorder-start');
    await waitFor(() => expect((startButton as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(startButton);
    expect((await screen.findByTestId('recorder-error')).textContent).toBe('The desktop ended Start without an answer');
    act(() => emit?.({ state: 'failed', error: '<b>nothing</b> was recorded' }));
    expect(screen.getByTestId('recorder-error').textContent).toBe('<b>nothing</b> was recorded');
    expect(screen.getByTestId('recorder-error').querySelector('b')).toBeNull();
  });

  it('a cancelled picker goes back to the start button without an error', async () => {
    startAnswer = () => Promise.reject('cancelled');
    render(<Harness project="/p" />);
    const startButton = await screen.findByTestId('recorder-start');
    await waitFor(() => expect((startButton as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(startButton);
    await waitFor(() => expect(screen.getByTestId('recorder-start').textContent).toBe('● Start'));
    expect(screen.queryByTestId('recorder-error')).toBeNull();
  });

  it('says why recording cannot work, and needs a project', async () => {
    invoke.mockImplementation((cmd: string) =>
      cmd === 'recorder_supported'
        ? Promise.resolve({ supported: false, reason: "GStreamer's PipeWire plugin is not installed (gstreamer1.0-pipewire)", how: 'shell' })
        : Promise.reject('no'),
    );
    render(<Harness project="  " />);
    expect((await screen.findByTestId('recorder-unsupported')).textContent).toBe(
      "GStreamer's PipeWire plugin is not installed (gstreamer1.0-pipewire)",
    );
    expect((screen.getByTestId('recorder-start') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('Choose a project first', { exact: false })).toBeTruthy();
  });

  it('a recording outlives its panel: closed and opened again, it still shows and stops', async () => {
    render(<Harness project="/p" />);
    const startButton = await screen.findByTestId('recorder-start');
    await waitFor(() => expect((startButton as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(startButton);
    await screen.findByTestId('recorder-stop');
    fireEvent.click(screen.getByTestId('toggle'));
    expect(screen.queryByTestId('recorder-status')).toBeNull();
    fireEvent.click(screen.getByTestId('toggle'));
    expect(screen.getByText('Recording the screen', { exact: false })).toBeTruthy();
    fireEvent.click(screen.getByTestId('recorder-stop'));
    expect(invoke).toHaveBeenCalledWith('recorder_stop', undefined, undefined);
    // The readiness was asked once for both openings.
    expect(invoke.mock.calls.filter((c) => c[0] === 'recorder_supported').length).toBe(1);
  });

  it('says what Start waits for, and never sticks on "Stopping…" once nothing runs', async () => {
    let ready: (r: unknown) => void = () => {};
    let stopAnswer = true;
    invoke.mockImplementation((cmd: string) => {
      if (cmd === 'recorder_supported') return new Promise((r) => (ready = r));
      if (cmd === 'recorder_start') return startAnswer();
      if (cmd === 'recorder_stop') return Promise.resolve(stopAnswer);
      return Promise.reject(`unexpected ${cmd}`);
    });
    render(<Harness project="/p" />);
    expect(screen.getByTestId('recorder-checking').textContent).toMatch(/screen-share service/);
    expect((screen.getByTestId('recorder-start') as HTMLButtonElement).disabled).toBe(true);
    act(() => ready({ supported: true, reason: null, how: 'shell' }));
    await waitFor(() => expect((screen.getByTestId('recorder-start') as HTMLButtonElement).disabled).toBe(false));
    expect(screen.queryByTestId('recorder-checking')).toBeNull();
    fireEvent.click(screen.getByTestId('recorder-start'));
    await screen.findByTestId('recorder-stop');
    // The recording ended and its event was missed: the stop finds nothing running.
    stopAnswer = false;
    fireEvent.click(screen.getByTestId('recorder-stop'));
    await waitFor(() => expect(screen.getByTestId('recorder-start').textContent).toBe('● Start'));
  });

  it('a recording the page lost sight of can be stopped from here', async () => {
    startAnswer = () => Promise.reject('A recording is already running');
    render(<Harness project="/p" />);
    const startButton = await screen.findByTestId('recorder-start');
    await waitFor(() => expect((startButton as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(startButton);
    expect((await screen.findByTestId('recorder-stop')).textContent).toBe('■ Stop');
    expect(screen.getByText('A recording that began earlier is running.')).toBeTruthy();
  });
});
