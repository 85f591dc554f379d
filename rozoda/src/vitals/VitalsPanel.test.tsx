import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import type { MachineSample } from './api';
import { VitalsPanel } from './VitalsPanel';

const SAMPLE: MachineSample = {
  os: { family: 'linux', name: 'Test OS 1', kernel: '6.1.0', arch: 'x86_64' },
  cpu: { name: 'Example CPU', cores: 4, threads: 8, machinePct: 50, appPct: 12.5 },
  memory: { total: 16 * 1024 ** 3, used: 8 * 1024 ** 3, app: 512 * 1024 ** 2 },
  temps: [{ kind: 'cpu', label: 'k10temp Tctl', celsius: 61.5 }],
  fans: [{ label: '<b>nct6798</b> fan1', rpm: 900, pct: null }],
  gpu: null,
  battery: { percent: 50, state: 'discharging', minutesLeft: 90 },
};

let invoke: ReturnType<typeof vi.fn>;
let visibility: DocumentVisibilityState = 'visible';

beforeEach(() => {
  invoke = vi.fn((cmd: string) => Promise.resolve(cmd === 'machine_sample' ? SAMPLE : null));
  (window as unknown as { __KESTROVA_SHELL__: unknown }).__KESTROVA_SHELL__ = { core: { invoke } };
  visibility = 'visible';
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
});

afterEach(() => {
  cleanup();
  delete (window as unknown as { __KESTROVA_SHELL__?: unknown }).__KESTROVA_SHELL__;
});

const calls = (cmd: string) => invoke.mock.calls.filter((c) => c[0] === cmd).length;

describe('VitalsPanel', () => {
  it('shows the sample as charts and text, and releases the sampler when closed', async () => {
    const { container, unmount } = render(<VitalsPanel onClose={() => {}} />);
    await screen.findByText('Example CPU', { exact: false });
    expect(screen.getByTestId('vital-CPU-Rozoda').textContent).toBe('Rozoda 13%');
    expect(screen.getByTestId('vital-CPU-Machine').textContent).toBe('Machine 50%');
    expect(screen.getByTestId('vital-Memory-Machine').textContent).toBe('Machine 8.0 GiB of 16.0 GiB');
    expect(screen.getByTestId('vital-Temperatures-cpu').textContent).toBe('cpu 62°C');
    expect(screen.getByTestId('vital-battery').textContent).toBe('Battery: 50% · discharging · 1 h 30 min left');
    expect(screen.getByText('No GPU figures on this machine.')).toBeTruthy();
    // Labels from the machine are text, never markup.
    expect(container.querySelector('.vitals-line b')).toBeNull();
    expect(screen.getByTestId('vital-fans').textContent).toContain('<b>nct6798</b> fan1 900 rpm');
    // The next sample follows the first.
    await waitFor(() => expect(calls('machine_sample')).toBeGreaterThanOrEqual(2), { timeout: 2000 });
    expect(calls('machine_stop')).toBe(0);
    unmount();
    expect(calls('machine_stop')).toBe(1);
    const asked = calls('machine_sample');
    await new Promise((r) => setTimeout(r, 450));
    expect(calls('machine_sample')).toBe(asked);
  });

  it('stops while the window is hidden and starts again when it shows', async () => {
    render(<VitalsPanel onClose={() => {}} />);
    await waitFor(() => expect(calls('machine_sample')).toBe(1));
    visibility = 'hidden';
    act(() => {
      document.dispatchEvent(new Event('visibilitychange'));
    });
    expect(calls('machine_stop')).toBe(1);
    const asked = calls('machine_sample');
    await new Promise((r) => setTimeout(r, 450));
    expect(calls('machine_sample')).toBe(asked);
    visibility = 'visible';
    act(() => {
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await waitFor(() => expect(calls('machine_sample')).toBe(asked + 1));
  });

  it('shows a failure and closes with Escape', async () => {
    invoke = vi.fn((cmd: string) => (cmd === 'machine_sample' ? Promise.reject('machine sampler is poisoned') : Promise.resolve(null)));
    (window as unknown as { __KESTROVA_SHELL__: unknown }).__KESTROVA_SHELL__ = { core: { invoke } };
    const onClose = vi.fn();
    render(<VitalsPanel onClose={onClose} />);
    expect((await screen.findByRole('alert')).textContent).toBe('machine sampler is poisoned');
    fireEvent.keyDown(screen.getByRole('button', { name: 'Close machine vitals' }), { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
