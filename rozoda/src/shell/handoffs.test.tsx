import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { base64OfBytes, base64OfText, linkParts } from './handoffs';
import { AgentCard } from '../run/RunView';
import { initialRun, runReducer, type RunEvent } from '../run/reducer';

afterEach(() => {
  cleanup();
  delete window.__KESTROVA_SHELL__;
});

// A desktop shell whose invoke records the calls and answers from `answers`.
function fakeShell(answers: Record<string, (args: unknown) => unknown>) {
  const calls: { cmd: string; args: unknown }[] = [];
  window.__KESTROVA_SHELL__ = {
    core: {
      invoke: async (cmd: string, args?: unknown) => {
        calls.push({ cmd, args });
        const answer = answers[cmd];
        if (!answer) throw `${cmd} is not faked`;
        return answer(args);
      },
    },
  } as unknown as NonNullable<Window['__KESTROVA_SHELL__']>;
  return calls;
}

function agentWith(events: RunEvent[]) {
  let s = runReducer(initialRun, { type: 'start' });
  s = runReducer(s, { type: 'events', items: events.map((event, i) => ({ event, at: i })) });
  return s.agents.x;
}

describe('links in text', () => {
  it('are cut out of the text without losing a character', () => {
    const cases: [string, string[]][] = [
      ['no links here', []],
      ['see https://example.org/a?b=c.', ['https://example.org/a?b=c']],
      ['(docs at http://a.test/x) and https://b.test/Foo_(bar)', ['http://a.test/x', 'https://b.test/Foo_(bar)']],
      ['"https://q.test/p", then https://r.test/;', ['https://q.test/p', 'https://r.test/']],
      ['javascript:alert(1) ftp://x.test https://', []],
      ['<a href="https://evil.test">', ['https://evil.test']],
    ];
    for (const [text, links] of cases) {
      const parts = linkParts(text);
      expect(parts.map((p) => p.text).join('')).toBe(text);
      expect(parts.filter((p) => p.url !== undefined).map((p) => p.url)).toEqual(links);
    }
  });

  it('open through the desktop opener instead of inside the window', async () => {
    const calls = fakeShell({ open_external: () => null });
    const agent = agentWith([
      { type: 'AgentInit', node_id: 'x', name: 'X' },
      { type: 'LlmDelta', node_id: 'x', delta_type: 'message', content: 'Read https://example.org/guide, then go on.' },
    ]);
    const { container } = render(<AgentCard agent={agent} />);
    const link = screen.getByRole('link', { name: 'https://example.org/guide' });
    expect(link.getAttribute('href')).toBe('https://example.org/guide');
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    await waitFor(() => expect(calls).toEqual([{ cmd: 'open_external', args: { url: 'https://example.org/guide' } }]));
    expect(container.textContent).toContain('Read https://example.org/guide, then go on.');
  });

  it("show the opener's failure beside the link", async () => {
    fakeShell({
      open_external: () => {
        throw 'cannot run kde-open: No such file or directory (os error 2)';
      },
    });
    const agent = agentWith([
      { type: 'AgentInit', node_id: 'x', name: 'X' },
      { type: 'LlmDelta', node_id: 'x', delta_type: 'message', content: 'https://example.org/' },
    ]);
    render(<AgentCard agent={agent} />);
    fireEvent.click(screen.getByRole('link'));
    expect(await screen.findByRole('alert')).toHaveProperty(
      'textContent',
      ' (could not open the link: cannot run kde-open: No such file or directory (os error 2))',
    );
  });
});

describe('saving to Downloads', () => {
  const toolRun: RunEvent[] = [
    { type: 'AgentInit', node_id: 'x', name: 'X' },
    { type: 'BeforeToolCall', node_id: 'x', tool_name: 'read_file', tool_args: '{}' },
    { type: 'AfterToolCall', node_id: 'x', tool_name: 'read_file', result: 'h\u00e9llo \u2014 w\u00f6rld', success: true, duration_ms: 3 },
  ];

  it('keeps a tool result as a file and says where', async () => {
    const calls = fakeShell({ save_download: () => '/home/u/Downloads/read_file-result-2.txt' });
    render(<AgentCard agent={agentWith(toolRun)} />);
    fireEvent.click(screen.getByTestId('save-download'));
    expect(await screen.findByText(/Saved to \/home\/u\/Downloads\/read_file-result-2\.txt/)).toBeTruthy();
    expect(calls).toEqual([
      { cmd: 'save_download', args: { filename: 'read_file-result.txt', bytesB64: base64OfText('h\u00e9llo \u2014 w\u00f6rld') } },
    ]);
    // The bytes are the text's UTF-8.
    const bytes = Uint8Array.from(atob(base64OfText('h\u00e9llo')), (c) => c.charCodeAt(0));
    expect([...bytes]).toEqual([0x68, 0xc3, 0xa9, 0x6c, 0x6c, 0x6f]);
  });

  it('encodes bytes as standard base64, also past one chunk', () => {
    expect(base64OfBytes(new Uint8Array([0, 255, 128]))).toBe('AP+A');
    const big = new Uint8Array(0x8000 * 2 + 3).fill(65);
    expect(atob(base64OfBytes(big))).toBe('A'.repeat(big.length));
  });

  it('shows why a save failed', async () => {
    fakeShell({ save_download: () => Promise.reject('no home directory') });
    render(<AgentCard agent={agentWith(toolRun)} />);
    fireEvent.click(screen.getByTestId('save-download'));
    expect((await screen.findByRole('alert')).textContent).toContain('Not saved: no home directory');
  });

  it('is not offered outside the desktop app', () => {
    render(<AgentCard agent={agentWith(toolRun)} />);
    expect(screen.queryByTestId('save-download')).toBeNull();
  });
});
