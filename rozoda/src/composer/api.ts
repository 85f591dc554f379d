// The composer's commands, as the desktop answers them.
import { invoke, shell, type ShellChannel } from '../desktop';
import type { FlowDocument, Json } from '../flow/document';
import type { RunEvent } from '../run/reducer';
import type { ModelSources } from '../models';

export interface PropertySpec {
  key: string;
  label: string;
  field: string;
  default?: Json;
  options?: string[];
  placeholder?: string;
}

export interface ComponentEntry {
  name: string;
  toolId?: string;
  nodeType: string;
  inputMatchComponents: string[];
  outputMatchComponents: string[];
  properties: PropertySpec[];
}

export interface ComponentGroup {
  title: string;
  components: ComponentEntry[];
}

export interface FlowEnvelope {
  id: string;
  name: string;
  description: string;
  version: string;
  updatedAt: number;
  valid: boolean;
  error?: string | null;
}

export const listComponents = () => invoke<ComponentGroup[]>('composer_list_components');
export const listFlows = () => invoke<FlowEnvelope[]>('composer_list_flows');
export const modelSources = () => invoke<ModelSources>('composer_model_sources');
export const getFlow = (id: string) => invoke<FlowDocument>('composer_get_flow', { id });
export const saveFlow = (id: string, definition: FlowDocument) =>
  invoke<FlowEnvelope>('composer_save_flow', { id, definition });
export const deleteFlow = (id: string) => invoke<null>('composer_delete_flow', { id });
export const autosaveFlow = (definition: Json | FlowDocument) => invoke<null>('composer_autosave_flow', { definition });
export const getAutosave = () => invoke<(FlowDocument & { editor?: Json }) | null>('composer_get_autosave');
export const newConversation = (flowId: string) => invoke<null>('composer_new_conversation', { flowId });
export const stopFlowRun = (runId: string) => invoke<null>('composer_stop_flow_run', { runId });

// Starts a run; every event of it goes to `onEvent` until the run's end event. The channel is
// closed when the call is refused or when `close` is called.
export async function startFlowRun(
  definition: FlowDocument,
  input: string,
  workspaceRoot: string | null,
  onEvent: (e: RunEvent) => void,
): Promise<{ runId: string; close: () => void }> {
  const s = shell();
  if (!s) throw 'running a flow needs the desktop app';
  const channel: ShellChannel = new s.core.Channel((m) => onEvent(m as RunEvent));
  try {
    const runId = await invoke<string>('composer_start_flow_run', {
      definition,
      input,
      workspaceRoot: workspaceRoot || null,
      onEvent: channel,
    });
    return { runId, close: () => channel.close() };
  } catch (e) {
    channel.close();
    throw e;
  }
}
