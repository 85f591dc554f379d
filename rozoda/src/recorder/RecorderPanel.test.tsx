import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { RecorderPanel } from './RecorderPanel';
import type { Ended } from './api';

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
    render(<RecorderPanel project="/home/u/app" onClose={() => {}} />);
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
    render(<RecorderPanel project="/p" onClose={() => {}} />);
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
    render(<RecorderPanel project="/p" onClose={() => {}} />);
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
    render(<RecorderPanel project="  " onClose={() => {}} />);
    expect((await screen.findByTestId('recorder-unsupported')).textContent).toBe(
      "GStreamer's PipeWire plugin is not installed (gstreamer1.0-pipewire)",
    );
    expect((screen.getByTestId('recorder-start') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('Choose a project first', { exact: false })).toBeTruthy();
  });
});
