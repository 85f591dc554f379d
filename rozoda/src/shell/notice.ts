// The notice the window shows in its title bar ("Saved as …", a failure to load): it goes by
// itself after a few seconds, longer for a longer text, or at once when clicked. A notice shown
// again, even with the same text, is shown for its whole time again.
import { useCallback, useEffect, useRef, useState } from 'react';

export const noticeMs = (text: string) => Math.min(10_000, 4_000 + 40 * text.length);

export function useNotice(): [string | null, (text: string | null) => void] {
  const [notice, setNotice] = useState<{ text: string; seq: number } | null>(null);
  const seq = useRef(0);
  const show = useCallback((text: string | null) => setNotice(text === null ? null : { text, seq: ++seq.current }), []);
  useEffect(() => {
    if (!notice) return;
    const timer = window.setTimeout(() => setNotice((n) => (n === notice ? null : n)), noticeMs(notice.text));
    return () => window.clearTimeout(timer);
  }, [notice]);
  return [notice?.text ?? null, show];
}
