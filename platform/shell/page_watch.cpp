// The watch on a window's page: its process ending, a new page loading in its place, and the
// web engine's word on whether the process answers. What follows from each is in page_loss.cpp
// (an ended process), page_hang.cpp (one that stops answering) and input_order.cpp (a new page
// counts the keys it is given from nothing and shows nothing yet).
#include "platform/shell/app_core.h"

namespace kestrova::platform::shell {

void AppCore::watch_page(WindowRec& w) {
    // A page whose process ends would leave the window blank, with no close button of its own.
    g_signal_connect(
        w.view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer data) {
            auto* core = static_cast<AppCore*>(data);
            if (WindowRec* r = core->find(v)) core->page_ended(*r, reason);
        }),
        this);
    g_signal_connect(w.view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                         auto* core = static_cast<AppCore*>(data);
                         WindowRec* r = core->find(v);
                         if (r == nullptr) return;
                         if (event == WEBKIT_LOAD_COMMITTED) core->page_begins(*r);
                         if (event == WEBKIT_LOAD_FINISHED) core->page_loaded(*r);
                     }),
                     this);
    // The web engine finds out whether the page's process answers; a page that stops answering
    // is met by the desktop.
    g_signal_connect(w.view, "notify::is-web-process-responsive",
                     G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer data) {
                         auto* core = static_cast<AppCore*>(data);
                         if (WindowRec* r = core->find(v)) core->answering_changed(*r);
                     }),
                     this);
}

}  // namespace kestrova::platform::shell
