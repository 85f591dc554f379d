// How each kind of node is drawn. Every text shown here is a plain React text node.
import { createContext, useContext } from 'react';
import { Handle, Position, type NodeProps, type Node } from '@xyflow/react';
import { agentTools, PIPELINE_OUT_HANDLE, TOOL_HANDLE, toolIdOf, type NodeData } from '../flow/document';
import type { NodeRunStatus } from '../run/reducer';
import { modelPick } from '../flow/check';

export interface NodeDecor {
  status(id: string): NodeRunStatus | null;
  problems(id: string): string[];
  toolName(id: string): string;
  failure(id: string): string | undefined;
}

export const DecorContext = createContext<NodeDecor>({
  status: () => null,
  problems: () => [],
  toolName: (id) => id,
  failure: () => undefined,
});

type FlowNodeProps = NodeProps<Node<NodeData>>;

const KIND_LABEL: Record<string, string> = {
  agent: 'Agent',
  message_trigger: 'Trigger',
  loop_message_trigger: 'Loop trigger',
  linear_pipeline: 'Linear chain',
  parallel_pipeline: 'Parallel group',
  feedback_loop: 'Feedback loop',
  tool: 'Tool',
  image_input: 'Image input',
  text_output: 'Text output',
  text_append_output: 'Text output',
  tool_result_output: 'Tool results',
  reasoning_output: 'Reasoning',
  events_output: 'Events',
  chat_output: 'Chat',
  basic_memory: 'Memory',
  group: 'Group',
  flow: 'Flow',
  route: 'Route',
};

export const kindLabel = (kind: string) => KIND_LABEL[kind] ?? kind;

const STATUS_TEXT: Record<NodeRunStatus, string> = {
  waiting: 'waiting',
  running: 'running',
  done: 'done',
  failed: 'failed',
  abandoned: 'abandoned',
  stopped: 'stopped',
};

function StatusMark({ id }: { id: string }) {
  const decor = useContext(DecorContext);
  const status = decor.status(id);
  const problems = decor.problems(id);
  return (
    <>
      {status && (
        <span className={`node-status status-${status}`} title={decor.failure(id) ?? STATUS_TEXT[status]}>
          {status === 'done' ? '\u2713' : status === 'failed' ? '\u2715' : status === 'running' ? '\u25cf' : '\u2013'}{' '}
          {STATUS_TEXT[status]}
        </span>
      )}
      {problems.length > 0 && (
        <span className="node-problem" title={problems.join('\n')} aria-label={`Problem: ${problems.join('; ')}`}>
          !
        </span>
      )}
    </>
  );
}

function frameClass(base: string, id: string, selected: boolean | undefined, decor: NodeDecor) {
  const status = decor.status(id);
  return `${base}${selected ? ' selected' : ''}${status ? ` run-${status}` : ''}${decor.problems(id).length ? ' has-problem' : ''}`;
}

export function AgentNode({ id, data, selected }: FlowNodeProps) {
  const decor = useContext(DecorContext);
  const tools = agentTools(data);
  const pick = modelPick(data as Record<string, unknown>);
  return (
    <div className={frameClass('fnode fnode-agent', id, selected, decor)} data-node-name={data.name}>
      <Handle type="target" position={Position.Left} />
      <div className="fnode-head">
        <span className="fnode-kind">Agent</span>
        <StatusMark id={id} />
      </div>
      <div className="fnode-name">{data.name || id}</div>
      <div className="fnode-sub">{pick ?? 'no model'}</div>
      {tools.length > 0 && (
        <div className="fnode-tools">
          {tools.map((t) => (
            <span key={t} className="chip">
              {decor.toolName(t)}
            </span>
          ))}
        </div>
      )}
      <Handle type="source" position={Position.Right} />
    </div>
  );
}

export function TriggerNode({ id, data, selected, type }: FlowNodeProps) {
  const decor = useContext(DecorContext);
  return (
    <div className={frameClass('fnode fnode-trigger', id, selected, decor)} data-node-name={data.name}>
      <div className="fnode-head">
        <span className="fnode-kind">{kindLabel(type)}</span>
        <StatusMark id={id} />
      </div>
      <div className="fnode-name">{data.name || id}</div>
      <Handle type="source" position={Position.Right} />
    </div>
  );
}

export function ToolNode({ id, data, selected }: FlowNodeProps) {
  const decor = useContext(DecorContext);
  const toolId = toolIdOf(data);
  return (
    <div className={frameClass('fnode fnode-tool', id, selected, decor)} data-node-name={data.name}>
      <div className="fnode-head">
        <span className="fnode-kind">Tool</span>
      </div>
      <div className="fnode-name">{data.name || id}</div>
      {toolId && <div className="fnode-sub">{toolId}</div>}
      <Handle type="source" position={Position.Right} id={TOOL_HANDLE} />
    </div>
  );
}

export function PlainNode({ id, data, selected, type }: FlowNodeProps) {
  const decor = useContext(DecorContext);
  const isInput = type === 'image_input';
  return (
    <div className={frameClass('fnode fnode-plain', id, selected, decor)} data-node-name={data.name}>
      {!isInput && <Handle type="target" position={Position.Left} />}
      <div className="fnode-head">
        <span className="fnode-kind">{kindLabel(type)}</span>
        <StatusMark id={id} />
      </div>
      <div className="fnode-name">{data.name || id}</div>
      {isInput && <Handle type="source" position={Position.Right} />}
    </div>
  );
}

export function ContainerNode({ id, data, selected, type }: FlowNodeProps) {
  const decor = useContext(DecorContext);
  const pipeline = type !== 'group' && type !== 'flow';
  const iterations = type === 'feedback_loop' ? data.maxIterations : undefined;
  return (
    <div className={frameClass(`fcontainer fcontainer-${type}`, id, selected, decor)} data-node-name={data.name}>
      {pipeline && <Handle type="target" position={Position.Left} />}
      <div className="fcontainer-head">
        <span className="fnode-kind">{kindLabel(type)}</span>
        <span className="fcontainer-name">{data.name || id}</span>
        {iterations !== undefined && iterations !== null && <span className="chip">max {String(iterations)}×</span>}
        <StatusMark id={id} />
      </div>
      {pipeline && <Handle type="source" position={Position.Right} id={PIPELINE_OUT_HANDLE} />}
    </div>
  );
}

export const nodeTypes = {
  agent: AgentNode,
  message_trigger: TriggerNode,
  loop_message_trigger: TriggerNode,
  tool: ToolNode,
  linear_pipeline: ContainerNode,
  parallel_pipeline: ContainerNode,
  feedback_loop: ContainerNode,
  group: ContainerNode,
  flow: ContainerNode,
  image_input: PlainNode,
  text_output: PlainNode,
  text_append_output: PlainNode,
  tool_result_output: PlainNode,
  reasoning_output: PlainNode,
  events_output: PlainNode,
  chat_output: PlainNode,
  basic_memory: PlainNode,
  route: PlainNode,
};
