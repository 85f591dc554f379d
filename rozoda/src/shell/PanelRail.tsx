import type { ReactNode } from 'react';

// The side panels the rail opens; one at a time.
export type PanelName = 'vitals' | 'recorder' | 'image';

interface RailEntry {
  panel: PanelName;
  title: string;
  icon: ReactNode;
}

const RAIL: RailEntry[] = [
  {
    panel: 'vitals',
    title: 'Machine vitals',
    icon: <polyline points="1,9 4,9 6,3 9,13 11,7 15,7" fill="none" stroke="currentColor" strokeWidth="1.5" />,
  },
  {
    panel: 'recorder',
    title: 'Screen recorder',
    icon: (
      <>
        <rect x="1.5" y="3.5" width="13" height="9" rx="1.5" fill="none" stroke="currentColor" strokeWidth="1.5" />
        <circle cx="8" cy="8" r="2" fill="currentColor" />
      </>
    ),
  },
  {
    panel: 'image',
    title: 'Image editor',
    icon: (
      <>
        <rect x="1.5" y="2.5" width="13" height="11" rx="1" fill="none" stroke="currentColor" strokeWidth="1.3" />
        <polyline points="2,12 6,7 9,10 11,8 14,12" fill="none" stroke="currentColor" strokeWidth="1.3" />
      </>
    ),
  },
];

// The rail of panel buttons: a button opens its panel, or closes it when it is the open one.
// Their names show in the page's own tips (shell/tips), which no click can land on: the engine's
// tooltip for a title is a window of its own, which lay over the next button down and took the
// click meant for it.
export function PanelRail({ panel, onToggle }: { panel: PanelName | null; onToggle: (panel: PanelName) => void }) {
  return (
    <nav className="rail" aria-label="Panels">
      {RAIL.map((entry) => (
        <button
          key={entry.panel}
          type="button"
          className={panel === entry.panel ? 'active' : undefined}
          aria-pressed={panel === entry.panel}
          data-tip={entry.title}
          aria-label={entry.title}
          data-testid={`rail-${entry.panel}`}
          onClick={() => onToggle(entry.panel)}
        >
          <svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
            {entry.icon}
          </svg>
        </button>
      ))}
    </nav>
  );
}

// The frame of a panel the rail opened: its title, a close button, and Escape inside it to close.
export function RailPanel({
  className,
  title,
  onClose,
  children,
}: {
  className: string;
  title: string;
  onClose: () => void;
  children: ReactNode;
}) {
  return (
    <aside
      className={`rail-panel ${className}`}
      aria-label={title}
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.stopPropagation();
          onClose();
        }
      }}
    >
      <header className="rail-panel-head">
        <h2>{title}</h2>
        <button type="button" onClick={onClose} title="Close (Escape)" aria-label={`Close ${title.toLowerCase()}`}>
          ✕
        </button>
      </header>
      {children}
    </aside>
  );
}
