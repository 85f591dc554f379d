import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { ImageEditorPanel, unsavedEdits } from './ImageEditorPanel';

let invoke: ReturnType<typeof vi.fn>;

beforeEach(() => {
  invoke = vi.fn(() => Promise.resolve(null));
  (window as unknown as { __KESTROVA_SHELL__: unknown }).__KESTROVA_SHELL__ = { core: { invoke } };
});

afterEach(() => {
  cleanup();
  delete (window as unknown as { __KESTROVA_SHELL__?: unknown }).__KESTROVA_SHELL__;
});

describe('ImageEditorPanel', () => {
  it('lists the filters by group with their descriptions and controls', () => {
    render(<ImageEditorPanel onClose={() => {}} />);
    const legends = [...document.querySelectorAll('.ie-group legend')].map((l) => l.textContent);
    expect(legends).toEqual(['Blur', 'Distort', 'Noise', 'Pixelate', 'Sharpen', 'Stylize']);
    expect(document.querySelectorAll('.ie-filter').length).toBe(8);
    expect(screen.getByTestId('ie-filter-description').textContent).toMatch(/^Softens the picture/);
    expect(screen.getByTestId('ie-value-blur_radius').textContent).toBe('5.0 px');
    fireEvent.click(screen.getByTestId('ie-filter-unsharp_mask'));
    expect(screen.getByTestId('ie-filter-description').textContent).toMatch(/^Sharpens:/);
    expect(screen.getByLabelText('Threshold', { exact: false, selector: 'input' }).getAttribute('aria-describedby')).toBe('ie-sharpen_threshold-about');
    // The help under a slider is whole, without the filter's name that stands above it.
    expect(document.getElementById('ie-sharpen_threshold-about')!.textContent).toMatch(/^How many levels/);
    expect(screen.getByTestId('ie-value-sharpen_threshold').textContent).toBe('0 levels');
    // Moving a control without a picture changes the value and asks the desktop nothing.
    fireEvent.change(screen.getByTestId('ie-control-sharpen_amount'), { target: { value: '1000' } });
    expect(screen.getByTestId('ie-value-sharpen_amount').textContent).toBe('500%');
    expect(invoke).not.toHaveBeenCalled();
    expect((screen.getByTestId('ie-apply') as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByTestId('ie-save') as HTMLButtonElement).disabled).toBe(true);
  });

  it('says so when the clipboard holds no picture', async () => {
    render(<ImageEditorPanel onClose={() => {}} />);
    fireEvent.click(screen.getByTestId('ie-paste'));
    expect((await screen.findByTestId('ie-status')).textContent).toBe('The clipboard holds no picture.');
    expect(invoke).toHaveBeenCalledWith('read_clipboard_image', undefined, undefined);
  });

  it('takes Escape only when the focus is in it', () => {
    const onClose = vi.fn();
    render(
      <>
        <button type="button" data-testid="elsewhere">
          elsewhere
        </button>
        <ImageEditorPanel onClose={onClose} />
      </>,
    );
    // An Escape meant for the rest of the window (stopping a run) leaves the editor alone.
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.keyDown(screen.getByTestId('elsewhere'), { key: 'Escape' });
    expect(onClose).not.toHaveBeenCalled();
    // Without edits, Escape in the editor closes it at once.
    fireEvent.keyDown(screen.getByTestId('ie-open'), { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('edits not saved make closing ask first', () => {
    const picture = { width: 1, height: 1, data: new Uint8ClampedArray(4) };
    const cases: [string, { canUndo: boolean; picture: typeof picture } | null, unknown, boolean][] = [
      ['no picture', null, null, false],
      ['opened, untouched', { canUndo: false, picture }, null, false],
      ['edited', { canUndo: true, picture }, null, true],
      ['edited and saved', { canUndo: true, picture }, picture, false],
      ['edited again after saving', { canUndo: true, picture: { ...picture } }, picture, true],
    ];
    for (const [what, session, saved, asks] of cases) expect([what, unsavedEdits(session, saved)]).toEqual([what, asks]);
  });

  it('kept while another panel shows: hidden, not gone', () => {
    const { rerender } = render(<ImageEditorPanel onClose={() => {}} shown={false} />);
    expect(screen.getByTestId('image-editor').hidden).toBe(true);
    rerender(<ImageEditorPanel onClose={() => {}} shown />);
    expect(screen.getByTestId('image-editor').hidden).toBe(false);
  });
});
