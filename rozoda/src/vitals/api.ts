// The machine monitor's two commands and the sample they answer with.
import { invoke } from '../desktop';

export interface OsInfo {
  family: string;
  name: string | null;
  kernel: string | null;
  arch: string;
}

export interface CpuSample {
  name: string | null;
  cores: number | null;
  threads: number;
  machinePct: number | null;
  appPct: number | null;
}

export interface MemorySample {
  total: number;
  used: number;
  app: number;
}

export interface TempReading {
  kind: 'cpu' | 'gpu' | 'disk' | 'wifi' | 'battery' | 'board';
  label: string;
  celsius: number | null;
}

export interface FanReading {
  label: string;
  rpm: number | null;
  pct: number | null;
}

export interface GpuSample {
  name: string | null;
  busyPct: number | null;
  busyScope: 'rozoda' | 'machine' | null;
  clockMhz: number | null;
  celsius: number | null;
  memUsed: number | null;
  memTotal: number | null;
  source: 'drm-fdinfo' | 'amdgpu' | 'sensors' | 'nvidia-smi' | null;
}

export interface BatterySample {
  percent: number | null;
  state: 'charging' | 'discharging' | 'empty' | 'full' | 'unknown';
  minutesLeft: number | null;
}

export interface MachineSample {
  os: OsInfo;
  cpu: CpuSample;
  memory: MemorySample | null;
  temps: TempReading[];
  fans: FanReading[];
  gpu: GpuSample | null;
  battery: BatterySample | null;
}

export const machineSample = () => invoke<MachineSample>('machine_sample');
export const machineStop = () => invoke<null>('machine_stop');
