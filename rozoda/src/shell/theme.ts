// Light and dark themes from one set of colour tokens. The chosen theme's first-frame colours are
// cached where the entry page's inline script reads them, so the window never flashes.
import { useEffect, useState } from 'react';

export type ThemeMode = 'dark' | 'light';

const CACHE_KEY = 'kestrova.theme.cache';
const FIRST_FRAME: Record<ThemeMode, { background: string; foreground: string }> = {
  dark: { background: '#14181f', foreground: '#e6e8eb' },
  light: { background: '#f6f7f9', foreground: '#1c2430' },
};

function cachedMode(): ThemeMode {
  try {
    const cached = JSON.parse(localStorage.getItem(CACHE_KEY) ?? 'null');
    if (cached && (cached.mode === 'light' || cached.mode === 'dark')) return cached.mode;
  } catch {
    // an unreadable cache falls back to the system's preference
  }
  return window.matchMedia?.('(prefers-color-scheme: light)').matches ? 'light' : 'dark';
}

export function useTheme(): [ThemeMode, () => void] {
  const [mode, setMode] = useState<ThemeMode>(cachedMode);
  useEffect(() => {
    const root = document.documentElement;
    root.dataset.theme = mode;
    root.style.setProperty('--bg', FIRST_FRAME[mode].background);
    root.style.setProperty('--fg', FIRST_FRAME[mode].foreground);
    root.style.backgroundColor = FIRST_FRAME[mode].background;
    try {
      localStorage.setItem(CACHE_KEY, JSON.stringify({ mode, ...FIRST_FRAME[mode] }));
    } catch {
      // storage may be full or off; the theme still applies for this page
    }
  }, [mode]);
  return [mode, () => setMode((m) => (m === 'dark' ? 'light' : 'dark'))];
}
