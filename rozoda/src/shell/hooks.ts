// The shell's side of the page: window state, server output, recorder notices and updates.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { inDesktop, invoke, shell, tellShown } from '../desktop';
import type { WindowMode } from '../TitleBar';

export interface ServerLogLine {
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

export function describe(e: unknown): string {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : JSON.stringify(e);
}

// Whether the window covers the screen's free area, as a maximised window does.
export function fillsScreen(
  win: { outerWidth: number; outerHeight: number },
  screen: { availWidth: number; availHeight: number },
): boolean {
  return win.outerWidth >= screen.availWidth - 2 && win.outerHeight >= screen.availHeight - 2;
}

// The window's state as the screen shows it. The maximised flag says what the window asked for:
// where no window manager carries the request out (or one refused it), the window keeps its own
// size while the flag stays set, so it counts as maximised only when it also fills the screen.
async function windowMode(): Promise<WindowMode> {
  const w = shell()?.window.getCurrentWindow();
  if (!w) return 'windowed';
  if (await w.isFullscreen()) return 'fullscreen';
  return (await w.isMaximized()) && fillsScreen(window, window.screen) ? 'maximized' : 'windowed';
}

export function useWindowMode(): WindowMode {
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

// Calls `handler` with the payload of every shell event `name` while the component is mounted.
// Listening starts only once the shell answers: when the component is gone by then, the
// listener is taken down at once instead of staying behind.
export function useShellEvent<T>(name: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    const s = shell();
    if (!s?.event?.listen) return;
    let off: (() => void) | undefined;
    let gone = false;
    s.event
      .listen<T>(name, (e) => latest.current(e.payload))
      .then((unlisten) => {
        if (gone) unlisten();
        else off = unlisten;
      });
    return () => {
      gone = true;
      off?.();
    };
  }, [name]);
}

export function useServerLog(): ServerLogLine[] {
  const [lines, setLines] = useState<ServerLogLine[]>([]);
  useShellEvent<Partial<ServerLogLine> | undefined>('server-log', (payload) => {
    const entry = { stream: payload?.stream ?? 'stdout', line: String(payload?.line ?? '') };
    setLines((old) => [...old, entry].slice(-LOG_LIMIT));
  });
  return lines;
}

// The recorder's saved and failed recordings, shown as notices.
export function useRecorderNotices(show: (text: string) => void): void {
  useShellEvent<{ state?: string; file?: string; error?: string } | undefined>('screen-recorder', (payload) => {
    if (payload?.state === 'saved') show(`Recording saved: ${payload.file ?? ''}`);
    else if (payload?.state === 'failed') show(`Recording failed: ${payload.error ?? ''}`);
  });
}

export function useUpdates() {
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


// Tells the desktop once the page first shows what the user acts on (`ready`) that the window may
// take input: what was clicked or typed on it before was dropped, not kept for later. It is told
// as the frame that shows it is laid out, before that frame is painted, so a click made once the
// user sees it is never dropped. Answers whether it has been told.
export function useShownToDesktop(ready: boolean): boolean {
  const [told, setTold] = useState(false);
  const asked = useRef(false);
  useLayoutEffect(() => {
    if (!ready || asked.current) return;
    asked.current = true;
    performance.mark('composer-shown');
    tellShown();
    setTold(true);
  }, [ready]);
  return told;
}
