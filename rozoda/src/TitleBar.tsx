import { shell } from './desktop';

export type WindowMode = 'fullscreen' | 'maximized' | 'windowed';

const EDGES = ['North', 'South', 'East', 'West', 'NorthEast', 'NorthWest', 'SouthEast', 'SouthWest'] as const;

function win() {
  return shell()?.window.getCurrentWindow();
}

function ignore(p: Promise<unknown> | undefined) {
  p?.catch((e) => console.warn('window control refused:', e));
}

export function TitleBar({
  mode,
  flowName,
  dirty,
  theme,
  onToggleTheme,
  notice = null,
  onDismissNotice,
}: {
  mode: WindowMode;
  // Null while the flow is not known yet (the page is starting).
  flowName: string | null;
  dirty: boolean;
  theme: string;
  onToggleTheme: () => void;
  notice?: string | null;
  onDismissNotice?: () => void;
}) {
  const desktop = shell() !== undefined;
  return (
    <header className="titlebar" data-kestrova-drag-region>
      <span className="brand" data-kestrova-drag-region>
        Kestrova Rozoda
        {flowName !== null && (
          <>
            <span className="title-sep" data-kestrova-drag-region>
              ·
            </span>
            {/* A long name is cut with an ellipsis, whole in its tip. */}
            <span className="title-flow" data-kestrova-drag-region data-testid="title-flow" title={flowName}>
              {flowName}
            </span>
          </>
        )}
        {flowName !== null && dirty && (
          <span className="dirty-dot" title="Unsaved changes" aria-label="Unsaved changes" data-kestrova-drag-region>
            ●
          </span>
        )}
      </span>
      {/* Notices show here, where they cover neither the canvas's nodes nor the run. */}
      {notice !== null && (
        <div className="toast" role="status" title={notice} data-kestrova-drag-region="false" onClick={onDismissNotice}>
          {notice}
        </div>
      )}
      <div className="controls" data-kestrova-drag-region="false">
        <button
          type="button"
          title={theme === 'dark' ? 'Light theme' : 'Dark theme'}
          aria-label="Switch theme"
          onClick={onToggleTheme}
        >
          {theme === 'dark' ? '\u263c' : '\u263e'}
        </button>
        {desktop && (
          <>
            <button type="button" title="Minimise" aria-label="Minimise" onClick={() => ignore(win()?.minimize())}>
              &#x2212;
            </button>
            <button
              type="button"
              title={mode === 'maximized' ? 'Restore' : 'Maximise'}
              aria-label="Maximise"
              onClick={() => ignore(win()?.toggleMaximize())}
            >
              {mode === 'maximized' ? '\u2750' : '\u25a1'}
            </button>
            <button
              type="button"
              title={mode === 'fullscreen' ? 'Leave full screen' : 'Full screen'}
              aria-label="Full screen"
              onClick={() => ignore(win()?.setFullscreen(mode !== 'fullscreen'))}
            >
              {'\u2922'}
            </button>
            {/* The press does not take the keyboard from the field being typed in: keys typed
                just before the click that the engine hands the page after it (a page that was
                busy gets them in a row) still go to that field, and the close waits for them. */}
            <button
              type="button"
              className="close"
              title="Close"
              aria-label="Close"
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => ignore(win()?.close())}
            >
              &#x2715;
            </button>
          </>
        )}
      </div>
    </header>
  );
}

// Invisible strips along the edges of a frameless window that start a resize drag.
export function ResizeEdges({ mode }: { mode: WindowMode }) {
  if (!shell() || mode !== 'windowed') return null;
  return (
    <>
      {EDGES.map((edge) => (
        <div
          key={edge}
          className={`edge edge-${edge}`}
          onMouseDown={(e) => {
            if (e.button !== 0) return;
            e.preventDefault();
            ignore(win()?.startResizeDragging(edge));
          }}
        />
      ))}
    </>
  );
}
