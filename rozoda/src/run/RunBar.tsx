import { inDesktop } from '../desktop';
import { ProjectField } from './ProjectField';
import type { RunState } from './reducer';
import { RunSummary } from './RunView';

interface Props {
  run: RunState;
  now: number;
  live: boolean;
  // False until the saved flow is on the canvas: nothing here runs or stops before.
  ready: boolean;
  // The cause of the last refusal has been mended since.
  refusalPast: boolean;
  input: string;
  onInput: (text: string) => void;
  project: string;
  onProject: (text: string) => void;
  onRun: () => void;
  onStop: () => void;
  onNewConversation: () => void;
}

// What the flow works on and where, and the buttons that run and stop it. The buttons keep their
// boxes whatever is said beside them: the status has a room of its own whose width comes from the
// bar, never from its text, and Stop is as wide as "Stopping…". A second click on Stop lands on
// Stop (by then disabled), never on a button that slid under the pointer.
export function RunBar({ run, now, live, ready, refusalPast, input, onInput, project, onProject, onRun, onStop, onNewConversation }: Props) {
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
      <div className="run-buttons">
        <button type="submit" className="primary" disabled={!ready || live || !inDesktop()} data-testid="run-button" title="Run (Ctrl+Enter)">
          ▶ Run
        </button>
        <button
          type="button"
          className="danger"
          disabled={!ready || !live || run.phase === 'stopping'}
          onClick={onStop}
          data-testid="stop-button"
          title="Stop (Escape)"
        >
          {run.phase === 'stopping' ? 'Stopping…' : '■ Stop'}
        </button>
        <button
          type="button"
          onClick={onNewConversation}
          disabled={!ready || !inDesktop()}
          data-testid="new-conversation"
          title="Forget what this flow's agents remember from earlier runs"
        >
          New conversation
        </button>
      </div>
      <span className="run-summary" data-testid="run-summary" onMouseEnter={(e) => (e.currentTarget.title = e.currentTarget.textContent ?? '')}>
        <RunSummary run={run} now={now} past={refusalPast} />
      </span>
    </form>
  );
}
