import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import { useServerLog, useShownToDesktop, useWindowMode } from './hooks';

type Handler = (e: { event: string; payload: unknown }) => void;

// A shell whose listen answers only when `answer` is called, as a slow desktop would.
function slowShell() {
  const handlers = new Map<string, Handler>();
  const waiting: (() => void)[] = [];
  let removed = 0;
  window.__KESTROVA_SHELL__ = {
    core: { invoke: async () => null },
    event: {
      listen: (name: string, handler: Handler) =>
        new Promise<() => void>((resolve) =>
          waiting.push(() => {
            handlers.set(name, handler);
            resolve(() => {
              handlers.delete(name);
              removed++;
            });
          }),
        ),
    },
  } as unknown as NonNullable<Window['__KESTROVA_SHELL__']>;
  return {
    answer: async () => {
      for (const w of waiting.splice(0)) w();
      await Promise.resolve();
    },
    emit: (name: string, payload: unknown) => handlers.get(name)?.({ event: name, payload }),
    listening: (name: string) => handlers.has(name),
    removed: () => removed,
  };
}

afterEach(() => {
  cleanup();
  delete window.__KESTROVA_SHELL__;
});

describe('shell events', () => {
  it('reach the component while it is mounted and stop when it goes', async () => {
    const shell = slowShell();
    const { result, unmount } = renderHook(() => useServerLog());
    await act(shell.answer);
    act(() => shell.emit('server-log', { stream: 'stderr', line: 'listening' }));
    act(() => shell.emit('server-log', undefined));
    expect(result.current).toEqual([
      { stream: 'stderr', line: 'listening' },
      { stream: 'stdout', line: '' },
    ]);
    unmount();
    expect(shell.listening('server-log')).toBe(false);
    expect(shell.removed()).toBe(1);
  });

  it('are not left listening when the component is gone before the shell answered', async () => {
    const shell = slowShell();
    const { unmount } = renderHook(() => useServerLog());
    unmount();
    await act(shell.answer);
    expect(shell.listening('server-log')).toBe(false);
    expect(shell.removed()).toBe(1);
  });
});

describe('the window mode the title bar shows', () => {
  // A window whose maximised flag is set, `outer` pixels large on a screen whose free area is
  // 1280x1000.
  function flaggedWindow(outer: [number, number]) {
    for (const [key, value] of [
      ['outerWidth', outer[0]],
      ['outerHeight', outer[1]],
    ] as const)
      Object.defineProperty(window, key, { value, configurable: true });
    for (const [key, value] of [
      ['availWidth', 1280],
      ['availHeight', 1000],
    ] as const)
      Object.defineProperty(window.screen, key, { value, configurable: true });
    const current = {
      isFullscreen: async () => false,
      isMaximized: async () => true,
      maximize: async () => {},
      onResized: async () => () => {},
    };
    window.__KESTROVA_SHELL__ = {
      core: { invoke: async () => null },
      window: { getCurrentWindow: () => current },
    } as unknown as NonNullable<Window['__KESTROVA_SHELL__']>;
  }

  afterEach(() => {
    cleanup();
    delete window.__KESTROVA_SHELL__;
  });

  it.each([
    ['asked to maximise but left at its own size (no window manager)', [1200, 700], 'windowed'],
    ['filling the screen', [1280, 1000], 'maximized'],
  ] as const)('is its real state: %s', async (_what, outer, mode) => {
    flaggedWindow([outer[0], outer[1]]);
    const { result } = renderHook(() => useWindowMode());
    await waitFor(() => expect([result.current, document.documentElement.dataset.window]).toEqual([mode, mode]));
    delete document.documentElement.dataset.window;
  });
});

describe('telling the desktop the page shows what the user acts on', () => {
  it('tells once, as the page is first ready and before it is painted, not before and not again', () => {
    let told = 0;
    window.__KESTROVA_SHELL__ = {
      core: { invoke: async () => null },
      event: { listen: async () => () => {} },
      window: { getCurrentWindow: () => ({ label: 'main', shown: () => told++ }) },
    } as unknown as NonNullable<Window['__KESTROVA_SHELL__']>;
    const { result, rerender } = renderHook(({ ready }) => useShownToDesktop(ready), { initialProps: { ready: false } });
    rerender({ ready: false });
    expect(told).toBe(0);
    expect(result.current).toBe(false);
    rerender({ ready: true });
    expect(told).toBe(1);
    expect(result.current).toBe(true);
    // A later change (a flow put in place of another) does not say it again.
    rerender({ ready: false });
    rerender({ ready: true });
    expect(told).toBe(1);
  });

  it('does nothing outside the desktop or with a shell that has no such word', async () => {
    delete window.__KESTROVA_SHELL__;
    const outside = renderHook(() => useShownToDesktop(true));
    await waitFor(() => expect(outside.result.current).toBe(true));
    window.__KESTROVA_SHELL__ = {
      core: { invoke: async () => null },
      event: { listen: async () => () => {} },
      window: { getCurrentWindow: () => ({ label: 'main' }) },
    } as unknown as NonNullable<Window['__KESTROVA_SHELL__']>;
    const older = renderHook(() => useShownToDesktop(true));
    await waitFor(() => expect(older.result.current).toBe(true));
  });
});
