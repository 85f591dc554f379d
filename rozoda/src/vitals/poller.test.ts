import { describe, expect, it, vi } from 'vitest';
import type { MachineSample } from './api';
import { POISONED, POLL_MS, RETRY_MS, VitalsPoller } from './poller';

const SAMPLE = { cpu: { threads: 1 } } as unknown as MachineSample;

// A backend whose answers the test releases one by one, and timers the test fires.
function harness() {
  const pending: { resolve: (s: MachineSample) => void; reject: (e: unknown) => void }[] = [];
  const timers: { fn: () => void; ms: number; cleared: boolean }[] = [];
  const deps = {
    sample: vi.fn(
      () =>
        new Promise<MachineSample>((resolve, reject) => {
          pending.push({ resolve, reject });
        }),
    ),
    stop: vi.fn(() => Promise.resolve(null)),
    setTimer: (fn: () => void, ms: number) => {
      const t = { fn, ms, cleared: false };
      timers.push(t);
      return t;
    },
    clearTimer: (h: unknown) => {
      (h as { cleared: boolean }).cleared = true;
    },
    now: () => 1234,
  };
  const samples: number[] = [];
  const errors: string[] = [];
  const poller = new VitalsPoller(deps, {
    onSample: (_s, t) => samples.push(t),
    onError: (e) => errors.push(e),
  });
  const flush = () => new Promise((r) => setTimeout(r, 0));
  const fire = () => {
    const t = timers.filter((x) => !x.cleared).pop();
    if (!t) throw new Error('no timer');
    t.cleared = true;
    t.fn();
    return t.ms;
  };
  return { deps, pending, timers, samples, errors, poller, flush, fire };
}

describe('VitalsPoller', () => {
  it('asks again one cache window after each answer, never two at once', async () => {
    const h = harness();
    h.poller.start();
    h.poller.start();
    expect(h.deps.sample).toHaveBeenCalledTimes(1);
    h.pending[0].resolve(SAMPLE);
    await h.flush();
    expect(h.samples).toEqual([1234]);
    expect(h.deps.sample).toHaveBeenCalledTimes(1);
    expect(h.fire()).toBe(POLL_MS);
    expect(h.deps.sample).toHaveBeenCalledTimes(2);
  });

  it('stopping releases the sampler once and drops an answer still on its way', async () => {
    const h = harness();
    h.poller.start();
    h.poller.stop();
    h.poller.stop();
    expect(h.deps.stop).toHaveBeenCalledTimes(1);
    h.pending[0].resolve(SAMPLE);
    await h.flush();
    expect(h.samples).toEqual([]);
    expect(h.timers).toHaveLength(0);
    h.poller.start();
    expect(h.deps.sample).toHaveBeenCalledTimes(2);
  });

  it('stopping between polls cancels the next one', async () => {
    const h = harness();
    h.poller.start();
    h.pending[0].resolve(SAMPLE);
    await h.flush();
    h.poller.stop();
    expect(h.timers[0].cleared).toBe(true);
    expect(h.deps.sample).toHaveBeenCalledTimes(1);
  });

  it('retries after a failure, but not after a poisoned sampler', async () => {
    const h = harness();
    h.poller.start();
    h.pending[0].reject('machine sample task failed: boom');
    await h.flush();
    expect(h.errors).toEqual(['machine sample task failed: boom']);
    expect(h.fire()).toBe(RETRY_MS);
    h.pending[1].reject(POISONED);
    await h.flush();
    expect(h.errors[1]).toBe(POISONED);
    expect(h.poller.running).toBe(false);
    expect(h.timers.filter((t) => !t.cleared)).toHaveLength(0);
  });
});
