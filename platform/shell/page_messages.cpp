// What a page tells the desktop through its script message handlers: the colour it is drawn on,
// how many keys it has taken, and that it shows what the user acts on. Each reaches the main
// thread as the page sends it, in the order the page sent it.
#include <cmath>

#include "platform/shell/app_core.h"
#include "platform/shell/page_scripts.h"

namespace kestrova::platform::shell {
namespace {

// What a handler of a view's content manager needs to find the view's window.
using ViewOf = std::pair<AppCore*, WebKitWebView*>;

using OnMessage = void (*)(AppCore&, WindowRec&, JSCValue*);

void listen(WebKitUserContentManager* ucm, const char* name, ViewOf where, OnMessage on) {
    struct Listener {
        ViewOf where;
        OnMessage on;
    };
    webkit_user_content_manager_register_script_message_handler(ucm, name);
    g_signal_connect_data(
        ucm, (std::string("script-message-received::") + name).c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
            const auto* l = static_cast<Listener*>(data);
            JSCValue* v = webkit_javascript_result_get_js_value(result);
            if (v == nullptr) return;
            if (WindowRec* r = l->where.first->find(l->where.second)) l->on(*l->where.first, *r, v);
        }),
        new Listener{where, on},
        [](gpointer data, GClosure*) { delete static_cast<Listener*>(data); },
        static_cast<GConnectFlags>(0));
}

}  // namespace

void AppCore::listen_to_page(WebKitUserContentManager* ucm, WebKitWebView* view,
                             const WindowOptions& o) {
    const ViewOf where{this, view};
    if (o.background) {
        // The page tells the colour it is drawn on, kept for the next start's first frame.
        listen(ucm, kBackgroundMessage, where, [](AppCore& core, WindowRec& w, JSCValue* v) {
            if (!jsc_value_is_string(v)) return;
            char* text = jsc_value_to_string(v);
            core.background_reported(w, text);
            g_free(text);
        });
    }
    listen(ucm, kKeysMessage, where, [](AppCore& core, WindowRec& w, JSCValue* v) {
        if (!jsc_value_is_number(v)) return;
        const double n = jsc_value_to_double(v);
        if (std::isfinite(n) && n >= 0) core.page_took_keys(w, static_cast<uint64_t>(n));
    });
    listen(ucm, kShownMessage, where,
           [](AppCore& core, WindowRec& w, JSCValue*) { core.page_shows(w); });
}

}  // namespace kestrova::platform::shell
