import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import { noticeMs, useNotice } from './notice';

afterEach(() => vi.useRealTimers());

describe('a notice', () => {
  it('goes by itself after a few seconds, and a notice shown again gets its whole time again', () => {
    vi.useFakeTimers();
    const { result } = renderHook(() => useNotice());
    const saved = 'Saved as "notes-flow".';
    act(() => result.current[1](saved));
    expect(result.current[0]).toBe(saved);
    const time = noticeMs(saved);
    expect(time).toBeGreaterThanOrEqual(3_000);
    expect(time).toBeLessThanOrEqual(10_000);
    act(() => vi.advanceTimersByTime(time - 500));
    // The same text again (a second save) starts its time afresh.
    act(() => result.current[1](saved));
    act(() => vi.advanceTimersByTime(1_000));
    expect(result.current[0]).toBe(saved);
    act(() => vi.advanceTimersByTime(time));
    expect(result.current[0]).toBeNull();
  });

  it('is replaced by a newer one, which keeps its own time, and a click takes it away', () => {
    vi.useFakeTimers();
    const { result } = renderHook(() => useNotice());
    act(() => result.current[1]('The next run starts a new conversation.'));
    act(() => vi.advanceTimersByTime(3_000));
    act(() => result.current[1]('Saved as "a".'));
    act(() => vi.advanceTimersByTime(noticeMs('Saved as "a".') - 100));
    expect(result.current[0]).toBe('Saved as "a".');
    act(() => result.current[1](null));
    expect(result.current[0]).toBeNull();
  });

  it('stays longer for a longer text, never more than ten seconds', () => {
    expect(noticeMs('Could not load the palette: the desktop did not answer in time')).toBeGreaterThan(noticeMs('Saved.'));
    expect(noticeMs('x'.repeat(5_000))).toBe(10_000);
  });
});
