// A page the desktop loaded again because the one before it ended (its web process crashed, or
// the user chose to reload a window that was not answering). The window went blank meanwhile, so
// once back the page says what happened; the desktop tells it why in the query of its address.

const SAID: Record<string, string> = {
  crash: "The window's page crashed and was loaded again, with the flow as last autosaved.",
  memory: "The window's page went over its memory limit and was loaded again, with the flow as last autosaved.",
  ended: "The window's page was ended and loaded again, with the flow as last autosaved.",
  reload: 'The window was loaded again, as you chose, with the flow as last autosaved.',
};

// What a page whose address has `search` as its query says of the page before it; null for a
// page loaded as usual.
export function reloadNotice(search: string): string | null {
  const why = new URLSearchParams(search).get('reloaded');
  if (why === null) return null;
  return SAID[why] ?? SAID.ended;
}

// The notice of this page, said once: the query is taken off the address, so a later load of the
// same page (the engine's own reload) does not say it again.
export function takeReloadNotice(location: Location = window.location, history: History = window.history): string | null {
  const said = reloadNotice(location.search);
  if (said === null) return null;
  const params = new URLSearchParams(location.search);
  params.delete('reloaded');
  const query = params.toString();
  history.replaceState(history.state, '', `${location.pathname}${query ? `?${query}` : ''}${location.hash}`);
  return said;
}
