// Loaded from a file (not written inline) because the page's content security policy runs
// no inline script.
// The lab is opened with ?api=<server origin>; keep it for reloads of this tab.
(function () {
  var api = new URLSearchParams(location.search).get('api');
  if (api) sessionStorage.setItem('kestrova.lab.apiBase', api);
  var stored = sessionStorage.getItem('kestrova.lab.apiBase');
  if (stored) window.__KESTROVA_API_BASE__ = stored;
})();
