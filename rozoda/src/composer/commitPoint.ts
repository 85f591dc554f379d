// Fields of the inspector keep what is typed to themselves until the user pauses or leaves them,
// so typing is one undo step and one autosave. Anything that reads the flow (a run, a save, the
// window closing, a panel opening) must first have that text handed over, or it would act on the
// flow as it was before the last keystrokes. This is the one place that does it.
import { flushSync } from 'react-dom';

type Report = () => void;

const holding = new Set<Report>();

// A field that may hold text not yet handed over registers how to hand it over; the function
// returned takes the registration back (when the field goes).
export function holdEdits(report: Report): () => void {
  holding.add(report);
  return () => {
    holding.delete(report);
  };
}

// Every field hands over what it holds, and what that changes is rendered before this returns:
// the state and the refs the caller reads next hold the typed text. The focus stays where it is.
export function commitEdits(): void {
  if (holding.size === 0) return;
  flushSync(() => {
    for (const report of [...holding]) report();
  });
}
