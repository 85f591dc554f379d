// The edge between the canvas and the run area: dragged, it gives one the other's room; arrow
// keys do the same from the keyboard.
import { useRef } from 'react';

const KEY_STEP = 20;

export function RunSplitter({ height, folded, onHeight }: { height: number; folded: boolean; onHeight: (height: number) => void }) {
  const drag = useRef<{ y: number; height: number } | null>(null);
  return (
    <div
      className="run-splitter"
      role="separator"
      aria-orientation="horizontal"
      aria-label="Run area height (drag, or arrow keys)"
      aria-valuenow={folded ? 0 : height}
      tabIndex={0}
      data-testid="run-splitter"
      onPointerDown={(e) => {
        // No text selection while dragging; the edge takes the focus as a click gives it to any
        // control, so its arrow keys work next.
        e.preventDefault();
        e.currentTarget.focus();
        // A folded area starts from the height it had.
        const from = folded ? height : (e.currentTarget.parentElement?.getBoundingClientRect().height ?? height);
        drag.current = { y: e.clientY, height: from };
        e.currentTarget.setPointerCapture?.(e.pointerId);
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (d) onHeight(d.height + (d.y - e.clientY));
      }}
      onPointerUp={() => {
        drag.current = null;
      }}
      onKeyDown={(e) => {
        if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
          e.preventDefault();
          onHeight(height + (e.key === 'ArrowUp' ? KEY_STEP : -KEY_STEP));
        }
      }}
    />
  );
}
