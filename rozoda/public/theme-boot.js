// Loaded from a file (not written inline) because the page's content security policy runs
// no inline script.
// Paint the remembered theme before anything else loads, so the window never flashes.
(function () {
  try {
    var cached = JSON.parse(localStorage.getItem('kestrova.theme.cache') || 'null');
    var bg = cached && typeof cached.background === 'string' ? cached.background : '#14181f';
    var fg = cached && typeof cached.foreground === 'string' ? cached.foreground : '#e6e8eb';
    document.documentElement.style.setProperty('--bg', bg);
    document.documentElement.style.setProperty('--fg', fg);
    // The page's own background from its very first paint, before its style sheet is read.
    document.documentElement.style.backgroundColor = bg;
    if (cached && cached.mode) document.documentElement.dataset.theme = String(cached.mode);
  } catch (e) {}
})();
