// Asks for a sample, waits for the answer, asks again one cache window later: never two requests
// in flight, and never faster than the backend takes a fresh sample. Stopping releases the
// backend's sampler, so its CPU and GPU baselines start again on the next start.
import { failureText } from '../desktop';
import type { MachineSample } from './api';

// The backend answers from its cache for 200 ms after a full sample; asking sooner gets a copy.
export const POLL_MS = 200;
export const RETRY_MS = 1000;
export const POISONED = 'machine sampler is poisoned';

export interface PollerDeps {
  sample: () => Promise<MachineSample>;
  stop: () => Promise<unknown>;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
  now: () => number;
}

export interface PollerEvents {
  onSample: (sample: MachineSample, t: number) => void;
  onError: (text: string) => void;
}

export class VitalsPoller {
  private generation = 0;
  private timer: unknown = null;
  private active = false;

  constructor(
    private readonly deps: PollerDeps,
    private readonly events: PollerEvents,
  ) {}

  get running(): boolean {
    return this.active;
  }

  start(): void {
    if (this.active) return;
    this.active = true;
    this.generation++;
    this.tick(this.generation);
  }

  // Stops polling and releases the sampler. An answer still on its way is dropped.
  stop(): void {
    if (!this.active) return;
    this.active = false;
    this.generation++;
    if (this.timer !== null) {
      this.deps.clearTimer(this.timer);
      this.timer = null;
    }
    this.deps.stop().catch(() => {});
  }

  private schedule(gen: number, ms: number): void {
    this.timer = this.deps.setTimer(() => {
      this.timer = null;
      this.tick(gen);
    }, ms);
  }

  private tick(gen: number): void {
    if (gen !== this.generation) return;
    this.deps.sample().then(
      (sample) => {
        if (gen !== this.generation) return;
        this.events.onSample(sample, this.deps.now());
        this.schedule(gen, POLL_MS);
      },
      (err: unknown) => {
        if (gen !== this.generation) return;
        const text = failureText(err);
        this.events.onError(text);
        // A poisoned sampler stays poisoned until the program restarts: asking again is useless.
        if (text === POISONED) {
          this.active = false;
          this.generation++;
          return;
        }
        this.schedule(gen, RETRY_MS);
      },
    );
  }
}
