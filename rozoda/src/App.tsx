import { useCallback, useEffect, useRef, useState } from 'react';
import { inDesktop, invoke, localToken, serverOrigin, shell, websocketOrigin } from './desktop';
import { ResizeEdges, TitleBar, type WindowMode } from './TitleBar';

interface ServerLogLine {
  stream: string;
  line: string;
}

interface UpdateInfo {
  version?: string;
  currentVersion?: string;
  notes?: string | null;
}

type UpdateDialog =
  | { kind: 'idle' }
  | { kind: 'offer'; info: UpdateInfo }
  | { kind: 'downloading'; downloaded: number; total: number | null }
  | { kind: 'failed'; message: string };

const LOG_LIMIT = 500;
const FIRST_UPDATE_CHECK_MS = 20_000;
const UPDATE_CHECK_EVERY_MS = 10_800_000;

function describe(e: unknown): string {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : JSON.stringify(e);
}

async function windowMode(): Promise<WindowMode> {
  const w = shell()?.window.getCurrentWindow();
  if (!w) return 'windowed';
  if (await w.isFullscreen()) return 'fullscreen';
  return (await w.isMaximized()) ? 'maximized' : 'windowed';
}

function useWindowMode(): WindowMode {
  const [mode, setMode] = useState<WindowMode>('windowed');
  useEffect(() => {
    const s = shell();
    if (!s) return;
    let off: (() => void) | undefined;
    let alive = true;
    const refresh = () =>
      windowMode()
        .then((m) => {
          if (!alive) return;
          setMode(m);
          document.documentElement.dataset.window = m;
        })
        .catch(() => {});
    // The window opens maximised unless it already is, or is full screen.
    windowMode()
      .then((m) => (m === 'windowed' ? s.window.getCurrentWindow().maximize() : undefined))
      .catch(() => {})
      .finally(refresh);
    s.window
      .getCurrentWindow()
      .onResized(refresh)
      .then((unlisten) => {
        if (alive) off = unlisten;
        else unlisten();
      });
    return () => {
      alive = false;
      off?.();
    };
  }, []);
  return mode;
}

function useServerLog(): ServerLogLine[] {
  const [lines, setLines] = useState<ServerLogLine[]>([]);
  useEffect(() => {
    const s = shell();
    if (!s) return;
    let off: (() => void) | undefined;
    s.event
      .listen<Partial<ServerLogLine>>('server-log', (e) => {
        const entry = { stream: e.payload?.stream ?? 'stdout', line: String(e.payload?.line ?? '') };
        setLines((old) => [...old, entry].slice(-LOG_LIMIT));
      })
      .then((u) => (off = u));
    return () => off?.();
  }, []);
  return lines;
}

function useRecorderNotices(): string | null {
  const [notice, setNotice] = useState<string | null>(null);
  useEffect(() => {
    const s = shell();
    if (!s) return;
    let off: (() => void) | undefined;
    s.event
      .listen<{ state?: string; file?: string; error?: string }>('screen-recorder', (e) => {
        if (e.payload?.state === 'saved') setNotice(`Recording saved: ${e.payload.file ?? ''}`);
        else if (e.payload?.state === 'failed') setNotice(`Recording failed: ${e.payload.error ?? ''}`);
      })
      .then((u) => (off = u));
    return () => off?.();
  }, []);
  return notice;
}

function useUpdates() {
  const [dialog, setDialog] = useState<UpdateDialog>({ kind: 'idle' });
  const dialogRef = useRef(dialog);
  dialogRef.current = dialog;
  const offered = useRef(new Set<string>());

  useEffect(() => {
    if (!inDesktop()) return;
    const check = async () => {
      if (dialogRef.current.kind !== 'idle') return;
      try {
        const info = await invoke<UpdateInfo | null>('update_check');
        const version = info?.version;
        if (info && version && !offered.current.has(version)) {
          offered.current.add(version);
          setDialog({ kind: 'offer', info });
        }
      } catch (e) {
        console.info('update check:', describe(e));
      }
    };
    let every: number | undefined;
    const first = window.setTimeout(() => {
      void check();
      every = window.setInterval(check, UPDATE_CHECK_EVERY_MS);
    }, FIRST_UPDATE_CHECK_MS);
    return () => {
      window.clearTimeout(first);
      if (every !== undefined) window.clearInterval(every);
    };
  }, []);

  const install = useCallback(async () => {
    const s = shell();
    if (!s) return;
    setDialog({ kind: 'downloading', downloaded: 0, total: null });
    const off = await s.event.listen<{ downloaded: number; total: number | null }>('update-progress', (e) =>
      setDialog({ kind: 'downloading', downloaded: e.payload.downloaded, total: e.payload.total }),
    );
    try {
      await invoke('update_install');
    } catch (e) {
      setDialog({ kind: 'failed', message: describe(e) });
    } finally {
      off();
    }
  }, []);

  return { dialog, install, dismiss: () => setDialog({ kind: 'idle' }) };
}

function ContractPanel() {
  const [token, setToken] = useState<string>('asking…');
  const [tasksd, setTasksd] = useState<string>('asking…');
  const [bytes, setBytes] = useState<string>('not tried');

  useEffect(() => {
    if (!inDesktop()) {
      setToken('outside the desktop app');
      setTasksd('outside the desktop app');
      return;
    }
    localToken().then((t) => setToken(t ? `received (${t.length} characters)` : 'none: no desktop server was started'));
    invoke<string | null>('tasksd_token')
      .then((t) => setTasksd(t ? 'received' : 'none: the tasks daemon has not written one'))
      .catch((e) => setTasksd(describe(e)));
  }, []);

  const tryBytes = async () => {
    setBytes('sending…');
    try {
      const reply = await invoke('pixels_hold', new Uint8Array([255, 128, 0, 255]), { 'x-width': '1', 'x-height': '1' });
      setBytes(`answered: ${JSON.stringify(reply)}`);
    } catch (e) {
      setBytes(`answered: ${describe(e)}`);
    }
  };

  return (
    <section className="panel">
      <h2>Desktop</h2>
      <dl>
        <dt>Shell</dt>
        <dd data-testid="in-desktop">{inDesktop() ? 'connected' : 'not present'}</dd>
        <dt>Desktop server</dt>
        <dd>
          <code>{serverOrigin()}</code> · <code>{websocketOrigin()}</code>
        </dd>
        <dt>Local token</dt>
        <dd data-testid="local-token">{token}</dd>
        <dt>Tasks daemon token</dt>
        <dd>{tasksd}</dd>
        <dt>Byte channel</dt>
        <dd>
          <button type="button" onClick={tryBytes} disabled={!inDesktop()}>
            Send a raw frame
          </button>{' '}
          <span data-testid="raw-reply">{bytes}</span>
        </dd>
      </dl>
    </section>
  );
}

export function App() {
  const mode = useWindowMode();
  const log = useServerLog();
  const recorder = useRecorderNotices();
  const updates = useUpdates();

  return (
    <div className="frame">
      <ResizeEdges mode={mode} />
      <TitleBar mode={mode} />
      <main className="content">
        <ContractPanel />
        <section className="panel">
          <h2>Server output</h2>
          {log.length === 0 ? (
            <p className="muted">Nothing yet.</p>
          ) : (
            <pre className="log">
              {log.map((l, i) => (
                <div key={i} className={l.stream === 'stderr' ? 'stderr' : undefined}>
                  {l.line}
                </div>
              ))}
            </pre>
          )}
        </section>
        {recorder && <p className="notice">{recorder}</p>}
        {updates.dialog.kind !== 'idle' && (
          <div className="dialog" role="dialog">
            {updates.dialog.kind === 'offer' && (
              <>
                <p>Version {updates.dialog.info.version} is available.</p>
                <button type="button" onClick={updates.install}>
                  Install and restart
                </button>
                <button type="button" onClick={updates.dismiss}>
                  Later
                </button>
              </>
            )}
            {updates.dialog.kind === 'downloading' && (
              <p>
                Downloading… {updates.dialog.downloaded}
                {updates.dialog.total ? ` of ${updates.dialog.total}` : ''} bytes
              </p>
            )}
            {updates.dialog.kind === 'failed' && (
              <>
                <p>The update failed: {updates.dialog.message}</p>
                <button type="button" onClick={updates.dismiss}>
                  Close
                </button>
              </>
            )}
          </div>
        )}
      </main>
    </div>
  );
}
