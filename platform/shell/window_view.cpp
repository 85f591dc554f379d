// A window's web view: the shell's scripts put before the page's own, the view made on the
// shell's web context, and the window painted with the page's background until the page draws.
#include "platform/shell/app_core.h"
#include "platform/shell/page_scripts.h"

namespace kestrova::platform::shell {
namespace {

// Whether the page, left to itself, picks its dark theme: the engine tells it the desktop prefers
// dark when the toolkit's settings ask for a dark variant or name a dark theme.
bool prefers_dark(GtkWidget* window) {
    GtkSettings* settings = gtk_settings_get_for_screen(gtk_widget_get_screen(window));
    if (settings == nullptr) return false;
    gboolean dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme,
                 nullptr);
    const std::string name = theme != nullptr ? theme : "";
    g_free(theme);
    return dark != FALSE || name.ends_with("-dark") || name.ends_with(":dark");
}

// Until the page draws, the window shows the colour it is drawn on, not black: the one the page
// last told, else that of the theme the page picks when it has none of its own.
void paint_until_drawn(AppCore& core, WindowRec& w, const WindowOptions::Background& colours) {
    const auto kept = remembered_background(core.background_file);
    core.paint_background(w,
                          kept ? *kept : (prefers_dark(w.window) ? colours.dark : colours.light));
    g_signal_connect(w.window, "draw", G_CALLBACK(+[](GtkWidget* win, cairo_t* cr, gpointer data) {
                         auto* c = static_cast<AppCore*>(data);
                         for (auto& r : c->windows) {
                             if (r->window != win || !r->background) continue;
                             const uint32_t rgb = *r->background;
                             cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0,
                                                  ((rgb >> 8) & 0xff) / 255.0,
                                                  (rgb & 0xff) / 255.0);
                             cairo_paint(cr);
                         }
                         return FALSE;
                     }),
                     &core);
    g_signal_connect(w.window, "realize", G_CALLBACK(+[](GtkWidget* win, gpointer data) {
                         auto* c = static_cast<AppCore*>(data);
                         for (auto& r : c->windows) {
                             if (r->window == win && r->background)
                                 c->paint_background(*r, *r->background);
                         }
                     }),
                     &core);
}

}  // namespace

WebKitWebView* AppCore::make_view(WindowRec& w, const WindowOptions& o) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    auto add_script = [&](const std::string& source) {
        WebKitUserScript* s =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, s);
        webkit_user_script_unref(s);
    };
    if (o.background) add_script(background_report_script(kBackgroundMessage));
    add_script("window.__KESTROVA_WINDOW_LABEL__ = " + nlohmann::json(o.label).dump() + ";");
    add_script(ipc_bootstrap_script(w.ipc_key));
    for (const auto& s : ctx.global_scripts) add_script(s);
    if (o.initialization_script) add_script(*o.initialization_script);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                              "user-content-manager", ucm,
                                              "is-controlled-by-automation", automation, nullptr));
    listen_to_page(ucm, view, o);
    g_object_unref(ucm);
    if (automation) {
        webkit_settings_set_enable_write_console_messages_to_stdout(
            webkit_web_view_get_settings(view), TRUE);
    }
    if (o.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(view));
    w.view = view;
    if (o.background) paint_until_drawn(*this, w, *o.background);
    return view;
}

}  // namespace kestrova::platform::shell
