import { useCallback, useEffect, useReducer, useRef, useState } from 'react';
import * as api from '../composer/api';
import type { FlowDocument } from '../flow/document';
import { modelPicksOf } from '../flow/check';
import { describe } from '../shell/hooks';
import { rememberProject } from './recentProjects';
import { startFailureText } from './startFailure';
import { initialRun, runReducer, type RunEvent } from './reducer';

// What a refused start was about, to tell later whether the flow or project has changed since.
export const refusedFlowKey = (flow: FlowDocument, project: string) => JSON.stringify([flow, project.trim()]);

// A run of the drawn flow: starting it, its events as they arrive, the clock shown while it is
// live, and stopping it. The flow is read (`readFlow`) at the moment the run starts, so an edit
// made just before is in it.
export function useFlowRun(readFlow: () => FlowDocument, input: string, project: string, setNotice: (text: string) => void) {
  const [run, dispatch] = useReducer(runReducer, initialRun);
  const [now, setNow] = useState(0);
  const runStart = useRef(0);
  const runRef = useRef<{ runId: string | null; close: (() => void) | null; stopWanted: boolean }>({
    runId: null,
    close: null,
    stopWanted: false,
  });
  const queue = useRef<{ event: RunEvent; at: number }[]>([]);
  const flushScheduled = useRef(false);

  const flushEvents = useCallback(() => {
    flushScheduled.current = false;
    if (queue.current.length === 0) return;
    const items = queue.current;
    queue.current = [];
    dispatch({ type: 'events', items });
  }, []);

  // Events arrive in bursts; they are applied once per frame.
  const onRunEvent = useCallback(
    (event: RunEvent) => {
      queue.current.push({ event, at: performance.now() - runStart.current });
      if (event.type === 'RunResult' || event.type === 'RunError') {
        runRef.current.close?.();
        runRef.current = { runId: null, close: null, stopWanted: false };
      }
      if (!flushScheduled.current) {
        flushScheduled.current = true;
        requestAnimationFrame(flushEvents);
        window.setTimeout(() => flushScheduled.current && flushEvents(), 100);
      }
    },
    [flushEvents],
  );

  const live = run.phase === 'starting' || run.phase === 'running' || run.phase === 'stopping';
  useEffect(() => {
    if (!live) return;
    const t = window.setInterval(() => setNow(performance.now() - runStart.current), 250);
    return () => window.clearInterval(t);
  }, [live]);

  const startRun = useCallback(async () => {
    if (live) return;
    const document_ = readFlow();
    const root = project.trim();
    queue.current = [];
    runStart.current = performance.now();
    setNow(0);
    runRef.current = { runId: null, close: null, stopWanted: false };
    dispatch({ type: 'start', members: document_.nodes.map((n) => n.id) });
    try {
      const started = await api.startFlowRun(document_, input, root || null, onRunEvent);
      const finished = queue.current.some((q) => q.event.type === 'RunResult' || q.event.type === 'RunError');
      if (finished) started.close();
      else runRef.current = { ...runRef.current, runId: started.runId, close: started.close };
      dispatch({ type: 'started', runId: started.runId });
      // Only a folder a run started on is offered again.
      if (root) rememberProject(root);
      if (runRef.current.stopWanted) void api.stopFlowRun(started.runId);
    } catch (e) {
      dispatch({
        type: 'start-failed',
        error: await startFailureText(describe(e)),
        refused: modelPicksOf(document_),
        refusedFlow: refusedFlowKey(document_, root),
      });
    }
  }, [live, project, readFlow, input, onRunEvent]);

  const stopRun = useCallback(() => {
    if (!live) return;
    dispatch({ type: 'stop-requested', at: performance.now() - runStart.current });
    const id = runRef.current.runId;
    if (id) api.stopFlowRun(id).catch((e) => setNotice(`Stop failed: ${describe(e)}`));
    else runRef.current.stopWanted = true;
  }, [live, setNotice]);

  // Forgets the run shown, as when another flow is opened.
  const reset = useCallback(() => dispatch({ type: 'reset' }), []);

  return { run, now, live, startRun, stopRun, reset };
}
