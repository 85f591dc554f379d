// The folder a run works on, with the folders earlier runs worked on to pick from. The list is the
// page's own, anchored above the field so it moves with it when the window changes size, and it
// closes when a run starts, when the field loses the focus and on Escape.
import { useEffect, useState } from 'react';
import { recentProjects } from './recentProjects';

export function ProjectField({ value, onChange, live }: { value: string; onChange: (text: string) => void; live: boolean }) {
  // The list shown (null: closed) and the row the arrow keys are on.
  const [shown, setShown] = useState<string[] | null>(null);
  const [at, setAt] = useState(-1);
  const open = (filter: string | null) => {
    const recent = recentProjects();
    const rows = filter === null ? recent : recent.filter((p) => p !== filter && p.includes(filter));
    setShown(rows.length > 0 ? rows : null);
    setAt(-1);
  };
  const close = () => {
    setShown(null);
    setAt(-1);
  };
  useEffect(() => {
    if (live) close();
  }, [live]);
  const pick = (p: string) => {
    onChange(p);
    close();
  };
  return (
    <span className="combo">
      <input
        data-testid="run-project"
        value={value}
        role="combobox"
        aria-autocomplete="list"
        aria-expanded={shown !== null}
        aria-controls="recent-projects"
        aria-activedescendant={shown && at >= 0 ? `recent-project-${at}` : undefined}
        placeholder="/path/to/your/project"
        spellCheck={false}
        autoComplete="off"
        onChange={(e) => {
          onChange(e.target.value);
          open(e.target.value);
        }}
        onClick={() => (shown ? close() : open(null))}
        onBlur={close}
        onKeyDown={(e) => {
          if (e.ctrlKey || e.metaKey || e.altKey) {
            // A run started from the keyboard (or any other chord) leaves the list.
            if (e.key !== 'ArrowDown') return close();
          }
          if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
            e.preventDefault();
            if (!shown) return open(null);
            const n = shown.length;
            setAt((i) => (e.key === 'ArrowDown' ? (i + 1) % n : (i - 1 + n) % n));
          } else if (e.key === 'Escape' && shown) {
            e.preventDefault();
            e.stopPropagation();
            close();
          } else if (e.key === 'Enter' && shown && at >= 0) {
            e.preventDefault();
            pick(shown[at]);
          } else if (e.key === 'Enter' || e.key === 'Tab') {
            close();
          }
        }}
      />
      {shown && (
        // The field's label would hand a click on the list back to the field.
        <ul
          className="combo-list"
          role="listbox"
          id="recent-projects"
          aria-label="Recent project folders"
          data-testid="recent-projects"
          onClick={(e) => e.preventDefault()}
        >
          {shown.map((p, i) => (
            <li
              key={p}
              id={`recent-project-${i}`}
              role="option"
              aria-selected={i === at}
              className={i === at ? 'active' : undefined}
              // Picked on press, before the field's blur closes the list.
              onMouseDown={(e) => {
                e.preventDefault();
                pick(p);
              }}
            >
              {p}
            </li>
          ))}
        </ul>
      )}
    </span>
  );
}
