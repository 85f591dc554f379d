// The native recorder's commands and what its event says.
import { invoke } from '../desktop';

export interface Readiness {
  supported: boolean;
  reason: string | null;
  how: string;
}

export interface Started {
  width: number;
  height: number;
  source: 'screen' | 'window';
  encoder: string;
  sound: boolean;
  note: string | null;
}

export type Ended =
  | { state: 'saved'; file: string; bytes: number; seconds: number; bySystem: boolean; note: string | null }
  | { state: 'failed'; error: string };

export const recorderSupported = () => invoke<Readiness>('recorder_supported');
export const recorderStart = (projectRoot: string, name: string, systemSound: boolean, microphone: boolean) =>
  invoke<Started>('recorder_start', { projectRoot, name, systemSound, microphone });
export const recorderStop = () => invoke<boolean>('recorder_stop');
