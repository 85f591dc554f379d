// Hand-offs from the page to the desktop: links open in the user's browser through the desktop's
// opener, and texts the run produced can be kept as files in the downloads folder.
import { useState, type MouseEvent } from 'react';
import { inDesktop, invoke } from '../desktop';

export type TextPart = { text: string; url?: string };

const URL_RE = /\bhttps?:\/\/[^\s<>"'`]+/g;

// A link's end: sentence punctuation after it is not part of it, nor a closing bracket that
// has no opening one inside the link (so "(see https://a.b/c)" ends before the bracket while
// "https://a.b/Foo_(bar)" keeps it).
function trimLink(url: string): string {
  let end = url.length;
  for (;;) {
    const c = url[end - 1];
    if ('.,;:!?\'"'.includes(c)) {
      end -= 1;
      continue;
    }
    const pairs: Record<string, string> = { ')': '(', ']': '[', '}': '{' };
    if (c in pairs) {
      const body = url.slice(0, end);
      const opens = body.split(pairs[c]).length - 1;
      const closes = body.split(c).length - 1;
      if (closes > opens) {
        end -= 1;
        continue;
      }
    }
    return url.slice(0, end);
  }
}

// The text cut into plain pieces and http(s) links, in order; joined they give the text back.
export function linkParts(text: string): TextPart[] {
  const parts: TextPart[] = [];
  let last = 0;
  for (const m of text.matchAll(URL_RE)) {
    const url = trimLink(m[0]);
    const at = m.index ?? 0;
    if (url.length <= 'https://'.length) continue;
    if (at > last) parts.push({ text: text.slice(last, at) });
    parts.push({ text: url, url });
    last = at + url.length;
  }
  if (last < text.length || parts.length === 0) parts.push({ text: text.slice(last) });
  return parts;
}

export function openLink(url: string): Promise<unknown> {
  return invoke('open_external', { url });
}

// Standard base64 of the bytes, a chunk at a time (a whole picture is too many arguments for one
// call).
export function base64OfBytes(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

// Standard base64 of the text's UTF-8 bytes.
export const base64OfText = (text: string): string => base64OfBytes(new TextEncoder().encode(text));

// Writes the bytes as a new file in the downloads folder; the path it was written to.
export function saveDownload(filename: string, bytes: Uint8Array): Promise<string> {
  return invoke<string>('save_download', { filename, bytesB64: base64OfBytes(bytes) });
}

// Writes the text (as UTF-8) as a new file in the downloads folder; the path it was written to.
export const saveToDownloads = (filename: string, text: string): Promise<string> =>
  saveDownload(filename, new TextEncoder().encode(text));

// Text in which links open in the user's browser (in the desktop app) instead of inside the
// window. Everything stays text: a link is shown as the address it goes to.
export function LinkedText({ text }: { text: string }) {
  const [failure, setFailure] = useState<string | null>(null);
  const parts = linkParts(text);
  if (parts.length === 1 && parts[0].url === undefined) return <>{text}</>;
  const open = (e: MouseEvent, url: string) => {
    e.preventDefault();
    if (!inDesktop()) {
      window.open(url, '_blank', 'noopener');
      return;
    }
    setFailure(null);
    openLink(url).catch((err: unknown) => setFailure(String(err)));
  };
  return (
    <>
      {parts.map((p, i) =>
        p.url === undefined ? (
          p.text
        ) : (
          <a key={i} href={p.url} className="run-link" onClick={(e) => open(e, p.url as string)} title="Open in your browser">
            {p.text}
          </a>
        ),
      )}
      {failure !== null && (
        <span className="bad small" role="alert">
          {' '}
          (could not open the link: {failure})
        </span>
      )}
    </>
  );
}

// A button that keeps `text` as `filename` in the downloads folder (desktop app only).
export function SaveToDownloads({ filename, text }: { filename: string; text: string }) {
  const [state, setState] = useState<{ saved?: string; failure?: string; busy?: boolean }>({});
  if (!inDesktop()) return null;
  const save = () => {
    setState({ busy: true });
    saveToDownloads(filename, text).then(
      (path) => setState({ saved: path }),
      (err: unknown) => setState({ failure: String(err) }),
    );
  };
  return (
    <span className="save-download">
      <button type="button" className="link" onClick={save} disabled={state.busy === true} data-testid="save-download">
        Save to Downloads
      </button>
      {state.saved !== undefined && <span className="muted small"> Saved to {state.saved}</span>}
      {state.failure !== undefined && (
        <span className="bad small" role="alert">
          {' '}
          Not saved: {state.failure}
        </span>
      )}
    </span>
  );
}
