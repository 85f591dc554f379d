import { afterEach, describe, expect, it } from 'vitest';
import { reloadNotice, takeReloadNotice } from './reloaded';

describe('a page loaded again after the one before it ended', () => {
  const cases: { search: string; says: RegExp | null }[] = [
    { search: '', says: null },
    { search: '?other=1', says: null },
    { search: '?reloaded=crash', says: /crashed and was loaded again/ },
    { search: '?reloaded=memory', says: /memory limit/ },
    { search: '?reloaded=ended', says: /was ended and loaded again/ },
    { search: '?reloaded=reload', says: /as you chose/ },
    // A reason this page does not know still says the page was loaded again.
    { search: '?x=1&reloaded=later', says: /was ended and loaded again/ },
  ];
  for (const c of cases) {
    it(`"${c.search}": ${c.says ?? 'nothing'}`, () => {
      const said = reloadNotice(c.search);
      if (c.says === null) expect(said).toBeNull();
      else expect(said).toMatch(c.says);
    });
  }

  afterEach(() => window.history.replaceState(null, '', '/'));

  it('says it once: the reason leaves the address, the rest of it stays', () => {
    window.history.replaceState(null, '', '/index.html?keep=1&reloaded=crash#canvas');
    expect(takeReloadNotice()).toMatch(/crashed/);
    expect(`${window.location.pathname}${window.location.search}${window.location.hash}`).toBe('/index.html?keep=1#canvas');
    expect(takeReloadNotice()).toBeNull();
  });
});
