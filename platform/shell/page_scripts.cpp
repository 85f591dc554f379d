/*
 * Builds the JavaScript text that gives a page its link to the desktop. The scripts stack: the
 * bootstrap defines `__KESTROVA_IPC__`, the shell script wraps it as `__KESTROVA_SHELL__`, and the
 * updater script adds a member to that object. The last two return quietly when the object below
 * them is absent, so they must run in that order; the colour reporter depends on none of them. A
 * page's call goes through the shell object to `invoke`, which posts it to the custom scheme and
 * settles from the response, while events and channel messages come in separately through
 * `deliver`.
 */
#include "platform/shell/page_scripts.h"

namespace kestrova::platform::shell {

// Close handling in window_close.cpp relies on this script: `ask_page_close` reads `keys()` and
// then awaits `closing(force)`. A guard keeps the window only by answering exactly false; one that
// returns nothing, or throws, counts as agreeing. A forced close still awaits the guards, so
// pending work is written, but ignores their answers. Synthetic key events are left out of the
// count, because a page could otherwise reach `keys_sent` while real keys were still queued in the
// engine.
std::string ipc_bootstrap_script(std::string_view key) {
    // The key is only ever our own hexadecimal digits; anything else would not be put into
    // script text.
    std::string quoted = "'";
    for (char c : key) {
        // Characters outside 0-9 and lower-case a-f are dropped without an error, so "a1-F2"
        // becomes 'a12' and calls would carry that shorter text. What is kept can neither end the
        // quoted string nor start an escape in it.
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) quoted.push_back(c);
    }
    quoted += "'";
    // Ends in the middle of `const key = ` so that the quoted key completes the statement. The
    // early return matters if the script runs twice in one page: it keeps the first closure's
    // listeners, guards and counters, and avoids redefining a property that is not configurable,
    // which would throw.
    static const std::string head = R"JS((() => {
  if (window.__KESTROVA_IPC__) return;
  const key = )JS";
    // `invoke` sets its own headers after copying the caller's, so options cannot replace the key,
    // page or sequence. `seq` is taken before the first await, so numbers follow the order of
    // calls even when requests overlap. The reply header selects the result: raw gives an
    // ArrayBuffer, json a value, error a thrown value, and anything else a thrown message with the
    // status. `deliver` takes triples such as ["event", "saved", {}]; it walks a copy of the
    // handlers, so one added meanwhile waits for the next event, and it catches per entry, so a
    // throw does not stop later entries.
    static const std::string s = R"JS(;
  const page = (globalThis.crypto && crypto.randomUUID) ? crypto.randomUUID()
      : String(Math.random()).slice(2) + '-' + Date.now();
  let seq = 0;
  let nextChannel = 1;
  let nextListener = 1;
  const channels = new Map();
  const listeners = new Map();  // event name -> Map(id -> handler)

  function isBytes(v) {
    return v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  }

  async function invoke(cmd, args, options) {
    const headers = new Headers((options && options.headers) || {});
    let body;
    if (isBytes(args)) {
      body = args;
      headers.set('content-type', 'application/octet-stream');
      headers.set('x-kestrova-ipc-body', 'raw');
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers.set('content-type', 'application/json');
      headers.set('x-kestrova-ipc-body', 'json');
    }
    headers.set('x-kestrova-ipc-key', key);
    headers.set('x-kestrova-ipc-page', page);
    headers.set('x-kestrova-ipc-seq', String(seq++));
    const response = await fetch('kestrova://localhost/__ipc/' + encodeURIComponent(cmd),
                                 { method: 'POST', body, headers });
    const kind = response.headers.get('x-kestrova-ipc');
    if (kind === 'raw') return await response.arrayBuffer();
    const text = await response.text();
    if (kind === 'json') return JSON.parse(text);
    if (kind === 'error') throw JSON.parse(text);
    throw 'the desktop did not answer ' + cmd + ' (status ' + response.status + ')';
  }

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    toJSON() { return 'kestrova-channel:' + this.id; }
    close() { channels.delete(this.id); }
  }

  function listen(event, handler) {
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => unlisten(event, id);
  }
  function unlisten(event, id) {
    const m = listeners.get(event);
    if (m) m.delete(id);
  }

  function deliver(batchText) {
    const batch = JSON.parse(batchText);
    for (const [kind, key, payload] of batch) {
      try {
        if (kind === 'channel') {
          const ch = channels.get(key);
          if (ch) ch.onmessage(payload);
        } else if (kind === 'event') {
          const m = listeners.get(key);
          if (!m) continue;
          for (const [id, handler] of [...m]) handler({ event: key, id, payload });
        }
      } catch (e) {
        console.error(e);
      }
    }
    return true;
  }

  // What the page wants done before its window goes. The shell asks through closing() and waits
  // for the answer: every guard runs at once, each may finish what it has pending, and one
  // answering false keeps the window (to ask the user first) unless the close is forced.
  const closeGuards = new Set();
  function onClose(guard) {
    const entry = { guard };
    closeGuards.add(entry);
    return () => { closeGuards.delete(entry); };
  }
  async function closing(force) {
    const answers = await Promise.all([...closeGuards].map(async ({ guard }) => {
      try {
        return (await guard({ force: !!force })) !== false;
      } catch (e) {
        console.error(e);
        return true;
      }
    }));
    return !!force || answers.every(Boolean);
  }

  // How many keys the page has been given. The engine hands a stopped or busy page the keys
  // typed meanwhile one at a time once it goes on, and a click queued with them (the page's close
  // button) may be handled first; the shell compares this with the keys it handed the engine,
  // holds a later click until they are all in (input_order.cpp) and asks again before a close
  // until they are (window_close.cpp). Each key is told as it comes, before the page acts on it.
  let keysSeen = 0;
  const handlers = () => (window.webkit && window.webkit.messageHandlers) || {};
  const tell = (name, value) => {
    const h = handlers()[name];
    if (h) h.postMessage(value);
  };
  window.addEventListener('keydown', (e) => {
    if (!e.isTrusted) return;
    keysSeen++;
    tell(')JS" + std::string(kKeysMessage) +
                                 R"JS(', keysSeen);
  }, true);
  function keys() { return keysSeen; }
  // The page shows what the user acts on: the window takes input from now on.
  function shown() { tell(')JS" + std::string(kShownMessage) +
                                 R"JS(', true); }

  Object.defineProperty(window, '__KESTROVA_IPC__', {
    value: Object.freeze({ invoke, Channel, listen, unlisten, deliver, onClose, closing, keys,
                           shown }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)JS";
    // Both fixed pieces are built once and kept; the key is joined in on each call, so different
    // keys can be used without rebuilding the rest. The second piece starts with the semicolon
    // that ends the key's statement.
    return head + quoted + s;
}

// The text takes no arguments, so it is built on the first call and the returned reference stays
// valid until static objects are destroyed at exit. The window's label is read once, as the script
// runs: `__KESTROVA_WINDOW_LABEL__` must be set before then, or the page takes itself for 'main'.
const std::string& shell_api_script() {
    // Methods become command names: `setTitle('x')` on a Window labelled 'main' invokes
    // `plugin:window|set_title` with {label: 'main', value: 'x'}, so a Window can address another
    // window by label. `onCloseRequested` and `shown` instead go to this page's own bootstrap,
    // whatever the label. `once` removes its listener before calling the handler, so an event
    // arriving during the handler cannot run it again. For dragging, the nearest marked ancestor
    // decides, which lets an inner "false" override an outer region. The first press has detail 1
    // and starts a drag; the second has detail 2 and toggles maximisation.
    static const std::string s = R"JS((() => {
  const ipc = window.__KESTROVA_IPC__;
  if (!ipc || window.__KESTROVA_SHELL__) return;
  const invoke = (cmd, args, options) => ipc.invoke(cmd, args, options);
  const plugin = (name, cmd) => (args) => invoke('plugin:' + name + '|' + cmd, args || {});
  const namespaceOf = (name, cmds) => Object.fromEntries(cmds.map((c) => [c, plugin(name, c)]));

  const event = {
    listen: async (name, handler) => ipc.listen(name, handler),
    once: async (name, handler) => {
      const off = ipc.listen(name, (e) => { off(); handler(e); });
      return off;
    },
    emit: (name, payload) => invoke('plugin:event|emit', { event: name, payload }),
    emitTo: (target, name, payload) => invoke('plugin:event|emit_to', { target, event: name, payload }),
  };

  class LogicalSize { constructor(width, height) { this.type = 'Logical'; this.width = width; this.height = height; } }
  class PhysicalSize { constructor(width, height) { this.type = 'Physical'; this.width = width; this.height = height; } }
  class LogicalPosition { constructor(x, y) { this.type = 'Logical'; this.x = x; this.y = y; } }
  class PhysicalPosition { constructor(x, y) { this.type = 'Physical'; this.x = x; this.y = y; } }

  class Window {
    constructor(label) { this.label = label; }
    #call(cmd, extra) { return invoke('plugin:window|' + cmd, Object.assign({ label: this.label }, extra || {})); }
    close() { return this.#call('close'); }
    minimize() { return this.#call('minimize'); }
    maximize() { return this.#call('maximize'); }
    unmaximize() { return this.#call('unmaximize'); }
    toggleMaximize() { return this.#call('toggle_maximize'); }
    startDragging() { return this.#call('start_dragging'); }
    startResizeDragging(direction) { return this.#call('start_resize_dragging', { value: direction }); }
    setFullscreen(value) { return this.#call('set_fullscreen', { value: !!value }); }
    isFullscreen() { return this.#call('is_fullscreen'); }
    isMaximized() { return this.#call('is_maximized'); }
    isMinimized() { return this.#call('is_minimized'); }
    isVisible() { return this.#call('is_visible'); }
    isFocused() { return this.#call('is_focused'); }
    isDecorated() { return this.#call('is_decorated'); }
    isResizable() { return this.#call('is_resizable'); }
    title() { return this.#call('title'); }
    scaleFactor() { return this.#call('scale_factor'); }
    async innerSize() { const s = await this.#call('inner_size'); return new PhysicalSize(s.width, s.height); }
    async outerSize() { const s = await this.#call('outer_size'); return new PhysicalSize(s.width, s.height); }
    setTitle(title) { return this.#call('set_title', { value: title }); }
    setSize(size) { return this.#call('set_size', { value: size }); }
    show() { return this.#call('show'); }
    hide() { return this.#call('hide'); }
    // `guard` runs before this window closes; see onClose in the bootstrap. Returns the function
    // that removes it.
    onCloseRequested(guard) { return ipc.onClose(guard); }
    // The page shows what the user acts on; a window opened to take input only then does so
    // from now on.
    shown() { ipc.shown(); }
    onResized(handler) {
      return event.listen('kestrova://resize', (e) => {
        if (!e.payload || e.payload.label === this.label) handler(e);
      });
    }
  }
  const currentLabel = window.__KESTROVA_WINDOW_LABEL__ || 'main';
  const current = new Window(currentLabel);

  const shell = {
    core: {
      invoke,
      Channel: ipc.Channel,
      isShell: () => true,
    },
    event,
    app: {
      getName: plugin('app', 'name'),
      getVersion: plugin('app', 'version'),
      getIdentifier: plugin('app', 'identifier'),
      getShellVersion: plugin('app', 'shell_version'),
      getBundleType: plugin('app', 'bundle_type'),
      show: plugin('app', 'app_show'),
      hide: plugin('app', 'app_hide'),
      defaultWindowIcon: plugin('app', 'default_window_icon'),
    },
    dpi: { LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition },
    image: namespaceOf('image', ['new', 'from_bytes', 'from_path', 'rgba', 'size']),
    menu: namespaceOf('menu', ['new', 'append', 'prepend', 'insert', 'remove', 'items', 'get', 'popup',
                               'create_default', 'set_as_app_menu', 'set_as_window_menu', 'text', 'set_text']),
    path: namespaceOf('path', ['basename', 'dirname', 'extname', 'is_absolute', 'join', 'normalize', 'resolve',
                               'resolve_directory']),
    tray: namespaceOf('tray', ['new', 'get_by_id', 'remove_by_id', 'set_icon', 'set_menu', 'set_tooltip',
                               'set_title', 'set_visible']),
    webview: Object.assign(namespaceOf('webview', ['get_all_webviews', 'webview_position', 'webview_size',
                                                   'internal_toggle_devtools', 'create_webview']),
                           { getCurrentWebview: () => current }),
    webviewWindow: {
      getCurrentWebviewWindow: () => current,
      create: (label, options) => invoke('plugin:webview|create_webview_window', { options: Object.assign({ label }, options || {}) }),
    },
    window: {
      Window,
      getCurrentWindow: () => current,
      getAllWindows: plugin('window', 'get_all_windows'),
      create: (label, options) => invoke('plugin:window|create', { options: Object.assign({ label }, options || {}) }),
    },
    mocks: {
      clearMocks: () => {},
    },
  };
  Object.defineProperty(window, '__KESTROVA_SHELL__', { value: shell, enumerable: false, configurable: false,
                                                        writable: false });

  // Elements marked with data-kestrova-drag-region move the frameless window; a double click toggles
  // maximisation. A descendant marked data-kestrova-drag-region="false" opts out.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest('[data-kestrova-drag-region]');
    if (!region || region.getAttribute('data-kestrova-drag-region') === 'false') return;
    e.preventDefault();
    if (e.detail === 2) invoke('plugin:window|internal_toggle_maximize', { label: current.label }).catch(() => {});
    else invoke('plugin:window|start_dragging', { label: current.label }).catch(() => {});
  }, true);
})();
)JS";
    return s;
}

// Works because the shell script fixes the `__KESTROVA_SHELL__` property but does not freeze the
// object it holds, so `updater` can still be added. Freezing that object would make the assignment
// here fail.
const std::string& updater_api_script() {
    // `check` gives null when the desktop returns nothing, otherwise an Update holding the reply's
    // fields. Its `rid` names the desktop-side resource in later calls, and `close` sends it to
    // `plugin:resources|close`. Progress does not come in the download's reply: the Channel is
    // serialised as text such as "kestrova-channel:3", and messages for id 3 reach `onEvent`
    // through `deliver`.
    static const std::string s = R"JS((() => {
  const shell = window.__KESTROVA_SHELL__;
  if (!shell) return;
  const invoke = shell.core.invoke;
  class Update {
    constructor(meta) { Object.assign(this, meta); }
    download(onEvent) {
      return invoke('plugin:updater|download', { rid: this.rid, onEvent: new shell.core.Channel(onEvent) });
    }
    install() { return invoke('plugin:updater|install', { rid: this.rid }); }
    downloadAndInstall(onEvent) {
      return invoke('plugin:updater|download_and_install', { rid: this.rid, onEvent: new shell.core.Channel(onEvent) });
    }
    close() { return invoke('plugin:resources|close', { rid: this.rid }); }
  }
  shell.updater = {
    check: async (options) => {
      const meta = await invoke('plugin:updater|check', options || {});
      return meta ? new Update(meta) : null;
    },
    Update,
  };
})();
)JS";
    return s;
}

// Needs no bootstrap, since it posts straight to the handler that `listen_to_page` registers when
// the window has a background option. The name passed here must equal the registered one,
// `kBackgroundMessage`.
std::string background_report_script(std::string_view handler) {
    // The handler's name is only ever the shell's own identifier.
    std::string name;
    // Only letters and digits survive, because the name is pasted after a dot as a property name:
    // "a.b-c" would become "abc".
    for (char c : handler) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) name += c;
    }
    // Waits for DOMContentLoaded so that the body exists, then reports again when the root
    // element's style, class or data-theme changes; other changes are not observed. Only the
    // opaque form passes the test: "rgb(30, 30, 30)" is sent, while a transparent body computes to
    // "rgba(0, 0, 0, 0)" and is skipped. `last` holds back repeats, so a class change that leaves
    // the colour alone sends nothing. The catch covers a page whose handler is not registered.
    return R"JS((() => {
  let last = '';
  const report = () => {
    const el = document.body || document.documentElement;
    if (!el) return;
    const colour = getComputedStyle(el).backgroundColor;
    if (colour === last || !/^rgb\(/.test(colour)) return;
    last = colour;
    try {
      window.webkit.messageHandlers.)JS" +
           name + R"JS(.postMessage(colour);
    } catch (e) {}
  };
  document.addEventListener('DOMContentLoaded', () => {
    report();
    new MutationObserver(report).observe(document.documentElement, {
      attributes: true, attributeFilter: ['style', 'class', 'data-theme'] });
  });
})();
)JS";
}

}  // namespace kestrova::platform::shell
