// The page's side of the desktop shell: the global object, tokens and the server's address.

export interface ShellChannel {
  id: number;
  onmessage: (message: unknown) => void;
  toJSON(): string;
  close(): void;
}

// What the desktop says as the window is about to close: `force` when the window goes whatever
// the page answers (the program is ending).
export interface CloseRequest {
  force: boolean;
}

// Runs before the window closes, with a moment to finish what is pending; false keeps the window
// (the page asks the user first).
export type CloseGuard = (request: CloseRequest) => boolean | void | Promise<boolean | void>;

export interface ShellWindow {
  label: string;
  close(): Promise<void>;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  maximize(): Promise<void>;
  startResizeDragging(direction: string): Promise<void>;
  setFullscreen(value: boolean): Promise<void>;
  isFullscreen(): Promise<boolean>;
  isMaximized(): Promise<boolean>;
  onResized(handler: () => void): Promise<() => void>;
  onCloseRequested?(guard: CloseGuard): () => void;
  shown?(): void;
}

export interface Shell {
  core: {
    invoke<T = unknown>(cmd: string, args?: unknown, options?: { headers?: Record<string, string> }): Promise<T>;
    Channel: new (onmessage?: (message: unknown) => void) => ShellChannel;
  };
  event: {
    listen<T = unknown>(name: string, handler: (e: { event: string; payload: T }) => void): Promise<() => void>;
  };
  window: { getCurrentWindow(): ShellWindow };
}

declare global {
  interface Window {
    __KESTROVA_SHELL__?: Shell;
    __KESTROVA_API_BASE__?: string;
  }
}

export function shell(): Shell | undefined {
  const s = window.__KESTROVA_SHELL__;
  return s && typeof s.core?.invoke === 'function' ? s : undefined;
}

export const inDesktop = (): boolean => shell() !== undefined;

// Sets `guard` for this window's close; returns what removes it. Outside the desktop there is no
// window to guard.
export function onWindowClose(guard: CloseGuard): () => void {
  const current = shell()?.window?.getCurrentWindow();
  return current?.onCloseRequested ? current.onCloseRequested(guard) : () => {};
}

// Tells the desktop that the page shows what the user acts on: the window drops the user's clicks
// and keys until then (they would act on a page that is not there yet), and takes them from now on.
export function tellShown(): void {
  shell()?.window?.getCurrentWindow()?.shown?.();
}

export async function invoke<T = unknown>(
  cmd: string,
  args?: unknown,
  headers?: Record<string, string>,
): Promise<T> {
  const s = shell();
  if (!s) throw `${cmd} needs the desktop app`;
  return s.core.invoke<T>(cmd, args, headers ? { headers } : undefined);
}

// The text of a failed call: the desktop refuses with a text of its own; what the page itself
// throws is shown by its message.
export function failureText(e: unknown): string {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
}

export const DEFAULT_SERVER = 'http://localhost:3001';
export const TASKSD_ORIGIN = 'http://localhost:8056';

export function serverOrigin(): string {
  return window.__KESTROVA_API_BASE__ ?? DEFAULT_SERVER;
}

export function websocketOrigin(): string {
  return serverOrigin().replace(/^http/, 'ws');
}

let localTokenOnce: Promise<string | null> | null = null;

// Asked once per page load; nothing when the call fails.
export function localToken(): Promise<string | null> {
  if (!localTokenOnce) {
    localTokenOnce = inDesktop()
      ? invoke<string | null>('local_token').catch(() => null)
      : Promise.resolve(null);
  }
  return localTokenOnce;
}

// Requests to the desktop server carry the local token, but only when the shell named the server.
export async function serverFetch(path: string, init: RequestInit = {}): Promise<Response> {
  const headers = new Headers(init.headers);
  if (window.__KESTROVA_API_BASE__) {
    const token = await localToken();
    if (token) headers.set('x-kestrova-token', token);
  }
  return fetch(serverOrigin() + path, { ...init, headers });
}

let tasksdToken: Promise<string | null> | null = null;

function askTasksdToken(): Promise<string | null> {
  tasksdToken = inDesktop() ? invoke<string | null>('tasksd_token').catch(() => null) : Promise.resolve(null);
  return tasksdToken;
}

// Requests to the tasks daemon carry its door token; a 403 asks for the token again and repeats the
// request once when the token changed (not for streamed bodies, which cannot be sent twice).
export async function tasksdFetch(path: string, init: RequestInit = {}): Promise<Response> {
  const first = await (tasksdToken ?? askTasksdToken());
  const send = (token: string | null) => {
    const headers = new Headers(init.headers);
    if (token) headers.set('x-kestrova-tasksd-token', token);
    return fetch(TASKSD_ORIGIN + path, { ...init, headers });
  };
  const response = await send(first);
  const streamed = init.body instanceof ReadableStream;
  if (response.status !== 403 || streamed) return response;
  const fresh = await askTasksdToken();
  return fresh !== first ? send(fresh) : response;
}

export async function tasksdEventsUrl(path: string): Promise<string> {
  const token = await (tasksdToken ?? askTasksdToken());
  const url = new URL(TASKSD_ORIGIN + path);
  if (token) url.searchParams.set('token', token);
  return url.toString();
}
