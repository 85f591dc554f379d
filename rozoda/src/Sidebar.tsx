// The saved flows and the palette. Components are placed by dragging them onto the canvas (the
// pointer is followed directly, so a drop lands exactly where it is let go) or by pressing Enter.
import { memo, useRef, useState } from 'react';
import type { ComponentEntry, ComponentGroup, FlowEnvelope } from './composer/api';
import { inDesktop } from './desktop';

export const FlowsList = memo(function FlowsList({
  flows,
  current,
  dirty,
  saving,
  ready,
  onNew,
  onOpen,
  onSave,
  onSaveAs,
  onDelete,
}: {
  // Null until the saved flows have been listed.
  flows: FlowEnvelope[] | null;
  current: string | null;
  dirty: boolean;
  saving: boolean;
  // False until the saved flow is on the canvas.
  ready: boolean;
  onNew: () => void;
  onOpen: (id: string) => void;
  onSave: () => void;
  onSaveAs: () => void;
  onDelete: (f: FlowEnvelope) => void;
}) {
  return (
    <section className="flows" aria-label="Flows">
      <div className="side-head">
        <h2>Flows</h2>
        <button type="button" onClick={onNew} disabled={!ready} title="New flow" data-testid="flow-new">
          + New
        </button>
        <button type="button" onClick={onSave} disabled={!ready || !inDesktop() || saving} title="Save (Ctrl+S)" data-testid="flow-save">
          {dirty || current === null ? 'Save' : 'Saved'}
        </button>
        <button type="button" onClick={onSaveAs} disabled={!ready || !inDesktop() || saving} title="Save under another id">
          Save as…
        </button>
      </div>
      {flows === null ? (
        <p className="muted small" aria-busy="true" data-testid="flows-loading" />
      ) : flows.length === 0 ? (
        <p className="muted small">No saved flows yet.</p>
      ) : (
        <ul className="flow-list">
          {flows.map((f) => (
            <li key={f.id} className={f.id === current ? 'current' : undefined}>
              <button
                type="button"
                className="flow-open"
                disabled={!ready}
                onClick={() => onOpen(f.id)}
                title={f.valid ? `${f.id} · ${new Date(f.updatedAt).toLocaleString()}` : `${f.id}: ${f.error ?? ''}`}
                data-testid={`flow-${f.id}`}
              >
                <span className="flow-name">{f.name || f.id}</span>
                {f.name && f.name !== f.id && <span className="flow-id">{f.id}</span>}
                {!f.valid && <span className="bad small"> ⚠ {f.error}</span>}
              </button>
              <button type="button" className="icon" aria-label={`Delete ${f.name || f.id}`} title="Delete" disabled={!ready} onClick={() => onDelete(f)}>
                ✕
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
});

interface Drag {
  entry: ComponentEntry;
  x: number;
  y: number;
  startX: number;
  startY: number;
  moved: boolean;
}

function PaletteItem({ entry, ready, onPlace }: { entry: ComponentEntry; ready: boolean; onPlace: (e: ComponentEntry, x: number | null, y: number | null) => void }) {
  const [drag, setDrag] = useState<Drag | null>(null);
  const suppressClick = useRef(false);
  return (
    <>
      <button
        type="button"
        className={`palette-item kind-${entry.nodeType}`}
        data-testid={`palette-${entry.name}`}
        disabled={!ready}
        title={`${entry.name}: drag onto the canvas, or press Enter to place it`}
        onPointerDown={(e) => {
          if (e.button !== 0) return;
          (e.target as HTMLElement).setPointerCapture?.(e.pointerId);
          setDrag({ entry, x: e.clientX, y: e.clientY, startX: e.clientX, startY: e.clientY, moved: false });
        }}
        onPointerMove={(e) => {
          if (!drag) return;
          const moved = drag.moved || Math.hypot(e.clientX - drag.startX, e.clientY - drag.startY) > 4;
          setDrag({ ...drag, x: e.clientX, y: e.clientY, moved });
        }}
        onPointerUp={(e) => {
          if (!drag) return;
          setDrag(null);
          if (!drag.moved) return;
          suppressClick.current = true;
          const el = document.elementFromPoint(e.clientX, e.clientY);
          if (el?.closest('.react-flow__pane, .react-flow__node')) onPlace(entry, e.clientX, e.clientY);
        }}
        onPointerCancel={() => setDrag(null)}
        onClick={() => {
          if (suppressClick.current) {
            suppressClick.current = false;
            return;
          }
          onPlace(entry, null, null);
        }}
      >
        {entry.name}
      </button>
      {drag?.moved && (
        <div className="drag-ghost" style={{ left: drag.x + 8, top: drag.y + 8 }} aria-hidden="true">
          {entry.name}
        </div>
      )}
    </>
  );
}

export const Palette = memo(function Palette({
  groups,
  ready,
  onPlace,
}: {
  groups: ComponentGroup[];
  ready: boolean;
  onPlace: (e: ComponentEntry, x: number | null, y: number | null) => void }) {
  if (!inDesktop()) return <p className="muted small palette">The palette comes from the desktop app.</p>;
  return (
    <section className="palette" aria-label="Palette">
      <h2>Palette</h2>
      {groups.map((g) => (
        <details key={g.title} open={g.title !== 'Tools' && g.title !== 'Outputs' && g.title !== 'Containers' && g.title !== 'Memory' && g.title !== 'Inputs'}>
          <summary>{g.title}</summary>
          <div className="palette-group">
            {g.components.map((c) => (
              <PaletteItem key={`${c.nodeType}:${c.name}`} entry={c} ready={ready} onPlace={onPlace} />
            ))}
          </div>
        </details>
      ))}
    </section>
  );
});
