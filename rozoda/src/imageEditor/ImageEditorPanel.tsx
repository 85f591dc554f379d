// The image editor panel: open a picture from a file or the clipboard, pick one of the eight
// filters, watch a live preview on a proxy while a control moves, apply it at full size, heal
// with the brush, undo, and save the result as a PNG in the downloads folder.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { failureText, inDesktop, onWindowClose, shell } from '../desktop';
import { saveDownload } from '../shell/handoffs';
import { readClipboardImage, type Picture } from './api';
import { defaults, filterGroups, findFilter, formatValue, positionOf, SLIDER_POSITIONS, valueAt, type Values } from './catalogue';
import { EditorSession, LatestQueue, strokeCover, type PreviewRequest } from './editing';

type Tool = 'filter' | 'heal';

// The picture's straight RGBA bytes, through a canvas of its own size.
async function decodePicture(blob: Blob): Promise<Picture> {
  const url = URL.createObjectURL(blob);
  try {
    const img = new Image();
    img.src = url;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    if (!ctx) throw 'this page cannot draw pictures';
    ctx.drawImage(img, 0, 0);
    const d = ctx.getImageData(0, 0, canvas.width, canvas.height);
    return { width: d.width, height: d.height, data: d.data };
  } finally {
    URL.revokeObjectURL(url);
  }
}

function draw(canvas: HTMLCanvasElement | null, full: Picture, shown: Picture) {
  if (!canvas) return;
  canvas.width = full.width;
  canvas.height = full.height;
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  const img = new ImageData(new Uint8ClampedArray(shown.data), shown.width, shown.height);
  if (shown.width === full.width && shown.height === full.height) {
    ctx.putImageData(img, 0, 0);
    return;
  }
  // A proxy is drawn stretched over the full picture's size.
  const off = document.createElement('canvas');
  off.width = shown.width;
  off.height = shown.height;
  off.getContext('2d')?.putImageData(img, 0, 0);
  ctx.clearRect(0, 0, full.width, full.height);
  ctx.drawImage(off, 0, 0, full.width, full.height);
}

async function pngOf(p: Picture): Promise<Uint8Array> {
  const canvas = document.createElement('canvas');
  canvas.width = p.width;
  canvas.height = p.height;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw 'this page cannot draw pictures';
  ctx.putImageData(new ImageData(new Uint8ClampedArray(p.data), p.width, p.height), 0, 0);
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/png'));
  if (!blob) throw 'the picture could not be encoded as PNG';
  return new Uint8Array(await blob.arrayBuffer());
}

// Edits are what can be undone and was not saved since: closing then asks first.
export function unsavedEdits(session: Pick<EditorSession, 'canUndo' | 'picture'> | null, saved: unknown): boolean {
  return session !== null && session.canUndo && saved !== session.picture;
}

// A control's help as shown under its slider, where the filter's name above says whose it is.
export function helpUnder(filter: string, help: string): string {
  if (!help.startsWith(`${filter}: `)) return help;
  const rest = help.slice(filter.length + 2);
  return rest.charAt(0).toUpperCase() + rest.slice(1);
}

// What asked to close with edits not saved: the editor's own close, or the window's.
type Closing = 'editor' | 'window';

// `shown` false keeps the editor (its picture and undo steps) while another panel is open;
// `onReveal` shows it again when the window's close has something to ask.
export function ImageEditorPanel({
  onClose,
  onReveal,
  shown = true,
}: {
  onClose: () => void;
  onReveal?: () => void;
  shown?: boolean;
}) {
  const [session, setSession] = useState<EditorSession | null>(null);
  const [name, setName] = useState('picture');
  const [filterId, setFilterId] = useState('gaussian_blur');
  const [values, setValues] = useState<Values>(() => defaults(findFilter('gaussian_blur')!));
  const [tool, setTool] = useState<Tool>('filter');
  const [busy, setBusy] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [previewing, setPreviewing] = useState(false);
  const [brush, setBrush] = useState(20);
  const [healSource, setHealSource] = useState<{ x: number; y: number } | null>(null);
  const [, setVersion] = useState(0);
  // Closing with edits that were not saved asks first.
  const [confirmClose, setConfirmClose] = useState<Closing | null>(null);
  // The user chose to discard the edits and close the window: its close is not asked again.
  const windowCloseAgreed = useRef(false);
  const savedAt = useRef<unknown>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const sessionRef = useRef<EditorSession | null>(null);
  const stroke = useRef<{ cover: Uint8Array; last: { x: number; y: number }; first: { x: number; y: number } } | null>(null);
  const queue = useRef<LatestQueue<PreviewRequest, Picture> | null>(null);

  const filter = findFilter(filterId)!;
  const refresh = () => setVersion((v) => v + 1);

  // What the canvas shows, drawn again whenever the editor shows again: a canvas with a
  // compositing layer of its own can come back empty after its panel was hidden.
  const drawn = useRef<{ full: Picture; shown: Picture } | null>(null);
  const paint = (full: Picture, shown: Picture) => {
    drawn.current = { full, shown };
    draw(canvas.current, full, shown);
  };

  if (!queue.current) {
    queue.current = new LatestQueue<PreviewRequest, Picture>(
      (req) => sessionRef.current!.preview(req),
      (shown) => {
        const s = sessionRef.current;
        if (s) paint(s.picture, shown);
        setPreviewing(true);
      },
      (e) => setStatus(failureText(e)),
    );
  }

  const showPicture = () => {
    const s = sessionRef.current;
    if (s) paint(s.picture, s.picture);
    setPreviewing(false);
  };

  // A newly opened picture is drawn once its canvas is there.
  useEffect(() => {
    if (session) showPicture();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [session]);

  useEffect(() => {
    if (!shown || !drawn.current) return;
    draw(canvas.current, drawn.current.full, drawn.current.shown);
  }, [shown]);

  useEffect(() => {
    return () => {
      queue.current?.cancel();
      void sessionRef.current?.close();
    };
  }, []);

  const hasEdits = () => unsavedEdits(sessionRef.current, savedAt.current);
  const requestClose = () => {
    if (hasEdits()) setConfirmClose('editor');
    else onClose();
  };

  // The window's close asks the same question first; when the program is ending it cannot wait
  // for an answer.
  const reveal = useRef(onReveal);
  reveal.current = onReveal;
  useEffect(
    () =>
      onWindowClose(({ force }) => {
        if (force || windowCloseAgreed.current || !hasEdits()) return true;
        reveal.current?.();
        setConfirmClose('window');
        return false;
      }),
    // hasEdits reads refs only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  const discard = () => {
    if (confirmClose !== 'window') {
      onClose();
      return;
    }
    windowCloseAgreed.current = true;
    setConfirmClose(null);
    shell()
      ?.window.getCurrentWindow()
      .close()
      .catch((e) => setStatus(failureText(e)));
  };

  const run = async (what: string, work: () => Promise<void>) => {
    setBusy(what);
    setStatus(null);
    try {
      await work();
    } catch (e) {
      setStatus(failureText(e));
    } finally {
      setBusy(null);
      refresh();
    }
  };

  const open = (picture: Picture, label: string) =>
    run('Opening…', async () => {
      queue.current?.cancel();
      const next = await EditorSession.open(picture);
      await sessionRef.current?.close();
      sessionRef.current = next;
      setSession(next);
      setName(label);
      setHealSource(null);
      showPicture();
    });

  const openFile = async (file: File | undefined) => {
    if (!file) return;
    try {
      await open(await decodePicture(file), file.name.replace(/\.[^.]+$/, '') || 'picture');
    } catch (e) {
      setStatus(`could not read that image: ${failureText(e)}`);
    }
  };

  const paste = () =>
    run('Reading the clipboard…', async () => {
      const got = await readClipboardImage();
      if (!got) {
        setStatus('The clipboard holds no picture.');
        return;
      }
      const bytes = Uint8Array.from(atob(got.dataBase64), (c) => c.charCodeAt(0));
      const picture = await decodePicture(new Blob([bytes], { type: got.mimeType }));
      const next = await EditorSession.open(picture);
      await sessionRef.current?.close();
      sessionRef.current = next;
      setSession(next);
      setName('clipboard');
      showPicture();
    });

  const chooseFilter = (id: string) => {
    const f = findFilter(id);
    if (!f) return;
    queue.current?.cancel();
    setFilterId(id);
    const start = defaults(f);
    setValues(start);
    showPicture();
    // The filter is previewed as soon as it is chosen, at its starting values, not only once a
    // control moves.
    if (sessionRef.current) queue.current?.request({ filter: id, values: start });
  };

  const moveControl = (key: string, value: number) => {
    const next = { ...values, [key]: value };
    setValues(next);
    if (sessionRef.current) queue.current?.request({ filter: filterId, values: next });
  };

  const apply = () =>
    run(`Applying ${filter.label}…`, async () => {
      queue.current?.cancel();
      await sessionRef.current!.apply({ filter: filterId, values });
      showPicture();
    });

  const undo = () =>
    run('Undoing…', async () => {
      queue.current?.cancel();
      await sessionRef.current!.undo();
      showPicture();
    });

  const save = () =>
    run('Saving…', async () => {
      const picture = sessionRef.current!.picture;
      const path = await saveDownload(`${name}.png`, await pngOf(picture));
      savedAt.current = picture;
      setStatus(`Saved to ${path}`);
    });

  const pointAt = (e: ReactPointerEvent<HTMLCanvasElement>) => {
    const s = sessionRef.current!;
    const b = e.currentTarget.getBoundingClientRect();
    return {
      x: ((e.clientX - b.left) / Math.max(1, b.width)) * s.picture.width,
      y: ((e.clientY - b.top) / Math.max(1, b.height)) * s.picture.height,
    };
  };

  const pointerDown = (e: ReactPointerEvent<HTMLCanvasElement>) => {
    const s = sessionRef.current;
    if (tool !== 'heal' || !s || busy) return;
    const p = pointAt(e);
    if (e.altKey || e.ctrlKey) {
      setHealSource({ x: Math.round(p.x), y: Math.round(p.y) });
      return;
    }
    if (!healSource) {
      setStatus('Alt-click where the brush should take its pixels from first.');
      return;
    }
    e.currentTarget.setPointerCapture?.(e.pointerId);
    const cover = new Uint8Array(s.picture.width * s.picture.height);
    strokeCover(cover, s.picture.width, s.picture.height, p, p, brush);
    stroke.current = { cover, last: p, first: p };
    paintCover(cover);
  };

  const pointerMove = (e: ReactPointerEvent<HTMLCanvasElement>) => {
    const st = stroke.current;
    const s = sessionRef.current;
    if (!st || !s) return;
    const p = pointAt(e);
    strokeCover(st.cover, s.picture.width, s.picture.height, st.last, p, brush);
    st.last = p;
    paintCover(st.cover);
  };

  const pointerUp = () => {
    const st = stroke.current;
    stroke.current = null;
    if (!st || !healSource) return;
    const dx = Math.round(healSource.x - st.first.x);
    const dy = Math.round(healSource.y - st.first.y);
    void run('Healing…', async () => {
      await sessionRef.current!.heal(st.cover, dx, dy);
      showPicture();
    });
  };

  // The stroke shown over the picture while it is painted.
  const paintCover = (cover: Uint8Array) => {
    const s = sessionRef.current;
    const ctx = canvas.current?.getContext('2d');
    if (!s || !ctx) return;
    const shown = new Uint8ClampedArray(s.picture.data);
    for (let i = 0; i < cover.length; i++) {
      if (cover[i] === 0) continue;
      const a = cover[i] / 510;
      shown[i * 4] = Math.round(shown[i * 4] * (1 - a) + 255 * a);
      shown[i * 4 + 1] = Math.round(shown[i * 4 + 1] * (1 - a));
      shown[i * 4 + 2] = Math.round(shown[i * 4 + 2] * (1 - a));
    }
    ctx.putImageData(new ImageData(shown, s.picture.width, s.picture.height), 0, 0);
  };

  const locked = busy !== null || !session;

  return (
    <section
      className="rail-panel image-editor"
      aria-label="Image editor"
      data-testid="image-editor"
      hidden={!shown}
      // Escape closes the editor only when the focus is in it: elsewhere it belongs to the rest
      // of the window (stopping a run, closing a question).
      onKeyDown={(e) => {
        if (e.key !== 'Escape') return;
        e.stopPropagation();
        if (confirmClose) setConfirmClose(null);
        else requestClose();
      }}
    >
      <header className="rail-panel-head">
        <h2>Image editor</h2>
        <button type="button" onClick={requestClose} title="Close (Escape)" aria-label="Close image editor" data-testid="ie-close">
          ×
        </button>
      </header>
      {confirmClose && (
        <div className="ie-confirm" role="alertdialog" aria-label="Discard the edits?" data-testid="ie-confirm">
          <p>
            The picture has edits that were not saved. Close the {confirmClose === 'window' ? 'window' : 'editor'} and discard
            them?
          </p>
          <button type="button" autoFocus onClick={() => setConfirmClose(null)} data-testid="ie-keep">
            Keep editing
          </button>{' '}
          <button type="button" className="danger" onClick={discard} data-testid="ie-discard">
            Discard edits
          </button>
        </div>
      )}
      <div className="ie-toolbar">
        <button type="button" onClick={() => fileInput.current?.click()} disabled={busy !== null} data-testid="ie-open">
          Open…
        </button>
        <input
          ref={fileInput}
          type="file"
          accept="image/*"
          hidden
          data-testid="ie-file"
          onChange={(e) => {
            void openFile(e.currentTarget.files?.[0]);
            e.currentTarget.value = '';
          }}
        />
        <button type="button" onClick={() => void paste()} disabled={busy !== null || !inDesktop()} data-testid="ie-paste">
          Paste
        </button>
        <button type="button" onClick={() => void undo()} disabled={locked || !session?.canUndo} data-testid="ie-undo">
          Undo
        </button>
        <button type="button" onClick={() => void save()} disabled={locked} data-testid="ie-save">
          Save
        </button>
      </div>
      {busy && (
        <div className="ie-progress" role="status" data-testid="ie-busy">
          <progress aria-label={busy} />
          <span>{busy}</span>
        </div>
      )}
      {status && (
        <p className="ie-status" role="status" data-testid="ie-status">
          {status}
        </p>
      )}
      <div className="ie-body">
      {session ? (
        <div className="ie-stage">
          <canvas
            ref={canvas}
            className={tool === 'heal' ? 'ie-canvas healing' : 'ie-canvas'}
            data-testid="ie-canvas"
            onPointerDown={pointerDown}
            onPointerMove={pointerMove}
            onPointerUp={pointerUp}
          />
          <div className="ie-meta" data-testid="ie-meta">
            {name} · {session.picture.width}×{session.picture.height}
            {previewing ? ' · preview' : ''}
          </div>
        </div>
      ) : (
        <p className="ie-empty ie-stage">Open a picture or paste one from the clipboard.</p>
      )}
      <div className="ie-side">
      <div className="ie-tools" role="radiogroup" aria-label="Tool">
        <label>
          <input type="radio" name="ie-tool" checked={tool === 'filter'} onChange={() => setTool('filter')} /> Filters
        </label>
        <label>
          <input
            type="radio"
            name="ie-tool"
            checked={tool === 'heal'}
            onChange={() => {
              queue.current?.cancel();
              showPicture();
              setTool('heal');
            }}
            data-testid="ie-tool-heal"
          />{' '}
          Heal brush
        </label>
      </div>
      {tool === 'filter' ? (
        <div className="ie-filters">
          {filterGroups().map((g) => (
            <fieldset key={g.group} className="ie-group">
              <legend>{g.group}</legend>
              {g.filters.map((f) => (
                <label key={f.id} className="ie-filter" title={f.description}>
                  <input type="radio" name="ie-filter" checked={f.id === filterId} onChange={() => chooseFilter(f.id)} data-testid={`ie-filter-${f.id}`} />{' '}
                  {f.label}
                </label>
              ))}
            </fieldset>
          ))}
          <p className="ie-about" data-testid="ie-filter-description" title={filter.description}>
            {filter.description}
          </p>
          {filter.controls.map((c) => (
            <div key={c.key} className="ie-control" title={c.description}>
              <label htmlFor={`ie-${c.key}`}>
                {c.label} <output data-testid={`ie-value-${c.key}`}>{formatValue(c, values[c.key])}</output>
              </label>
              <input
                id={`ie-${c.key}`}
                type="range"
                min={0}
                max={SLIDER_POSITIONS}
                step={1}
                value={positionOf(c, values[c.key])}
                disabled={busy !== null}
                aria-describedby={`ie-${c.key}-about`}
                data-testid={`ie-control-${c.key}`}
                onChange={(e) => moveControl(c.key, valueAt(c, Number(e.currentTarget.value)))}
              />
              <small id={`ie-${c.key}-about`}>{helpUnder(filter.label, c.description)}</small>
            </div>
          ))}
          <div className="ie-actions">
            {/* A button of its own for each filter: the engine does not always repaint a label whose
                text changes in place (the old glyphs stayed until the pointer passed over it). */}
            <button key={filter.id} type="button" onClick={() => void apply()} disabled={locked} data-testid="ie-apply">
              Apply {filter.label}
            </button>
            <button
              type="button"
              onClick={() => {
                queue.current?.cancel();
                showPicture();
              }}
              disabled={!previewing}
            >
              Show original
            </button>
          </div>
        </div>
      ) : (
        <div className="ie-heal">
          <p className="ie-about">
            Alt-click where the brush should take its pixels from, then paint over what to repair.
            {healSource ? ` Source: ${healSource.x}, ${healSource.y}.` : ''}
          </p>
          <label htmlFor="ie-brush">
            Brush size <output>{brush} px</output>
          </label>
          <input id="ie-brush" type="range" min={2} max={200} step={1} value={brush} onChange={(e) => setBrush(Number(e.currentTarget.value))} />
        </div>
      )}
      </div>
      </div>
    </section>
  );
}
