import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen } from '@testing-library/react';
import { TitleBar } from './TitleBar';
import { FlowsList } from './Sidebar';

afterEach(cleanup);

const bar = (flowName: string | null, dirty = false) => (
  <TitleBar mode="windowed" flowName={flowName} dirty={dirty} theme="light" onToggleTheme={() => {}} />
);

describe('the title bar', () => {
  it('gives a long flow name whole in its tip', () => {
    const name = 'Summarise the repository for a new developer and list the open questions in it';
    render(bar(name));
    expect(screen.getByTestId('title-flow').textContent).toBe(name);
    expect(screen.getByTestId('title-flow').getAttribute('title')).toBe(name);
  });

  it('names no flow while the page is starting', () => {
    const { container } = render(bar(null, true));
    expect(screen.queryByTestId('title-flow')).toBeNull();
    expect(container.textContent).toBe('Kestrova Rozoda☾');
  });
});

describe('the saved flows', () => {
  const list = (flows: Parameters<typeof FlowsList>[0]['flows']) => (
    <FlowsList flows={flows} current={null} dirty={false} saving={false} ready onNew={() => {}} onOpen={() => {}} onSave={() => {}} onSaveAs={() => {}} onDelete={() => {}} />
  );
  it('say nothing until they have been listed', () => {
    const { container } = render(list(null));
    expect(container.textContent).not.toContain('No saved flows yet.');
    expect(screen.getByTestId('flows-loading').getAttribute('aria-busy')).toBe('true');
  });
  it('say there are none once listed empty', () => {
    const { container } = render(list([]));
    expect(container.textContent).toContain('No saved flows yet.');
  });
});
