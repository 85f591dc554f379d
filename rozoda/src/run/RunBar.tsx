import { inDesktop } from '../desktop';
import { ProjectField } from './ProjectField';
import type { RunState } from './reducer';
import { RunSummary } from './RunView';

interface Props {
  run: RunState;
  now: number;
  live: boolean;
  input: string;
  onInput: (text: string) => void;
  project: string;
  onProject: (text: string) => void;
  onRun: () => void;
  onStop: () => void;
  onNewConversation: () => void;
}

// What the flow works on and where, and the buttons that run and stop it.
export function RunBar({ run, now, live, input, onInput, project, onProject, onRun, onStop, onNewConversation }: Props) {
  return (
    <form
      className="runbar"
      onSubmit={(e) => {
        e.preventDefault();
        onRun();
      }}
    >
      <label className="run-input">
        <span>Input</span>
        <input data-testid="run-input" value={input} onChange={(e) => onInput(e.target.value)} placeholder="What should the flow work on?" />
      </label>
      <label className="run-project">
        <span>Project</span>
        <ProjectField value={project} onChange={onProject} live={live} />
      </label>
      <button type="submit" className="primary" disabled={live || !inDesktop()} data-testid="run-button" title="Run (Ctrl+Enter)">
        ▶ Run
      </button>
      <button type="button" className="danger" disabled={!live || run.phase === 'stopping'} onClick={onStop} data-testid="stop-button" title="Stop (Escape)">
        {run.phase === 'stopping' ? 'Stopping…' : '■ Stop'}
      </button>
      <button type="button" onClick={onNewConversation} disabled={!inDesktop()} title="Forget what this flow's agents remember from earlier runs">
        New conversation
      </button>
      <span className="run-summary" onMouseEnter={(e) => (e.currentTarget.title = e.currentTarget.textContent ?? '')}>
        <RunSummary run={run} now={now} />
      </span>
    </form>
  );
}
