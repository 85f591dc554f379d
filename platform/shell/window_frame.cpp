// A window's frame: the top-level window, its first size fitted to the screen, and what it tells
// about itself as it changes (maximised, focused, its size), which the pages hear as a resize.
#include <algorithm>

#include "platform/shell/app_core.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace kestrova::platform::shell {
namespace {

// Whether anything can maximise the window. On X11 only a window manager does; where none runs,
// a window asked to open maximised is still reported maximised, at the size it opened with.
bool maximising_possible(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GDK_IS_X11_SCREEN(screen)) {
        return gdk_x11_screen_supports_net_wm_hint(
                   screen, gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT")) != FALSE;
    }
#endif
    return true;
}

}  // namespace

GtkWidget* AppCore::make_frame(const WindowOptions& o) {
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (win == nullptr) return nullptr;
    gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
    // The first size never exceeds the screen's work area (a small screen, or one without a
    // window manager to keep the window on it), and never goes below the window's minimum.
    int width = o.width;
    int height = o.height;
    GdkDisplay* display = gtk_widget_get_display(win);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (monitor != nullptr) {
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        if (area.width > 0) width = std::min(width, area.width);
        if (area.height > 0) height = std::min(height, area.height);
    }
    if (o.min_size) {
        width = std::max(width, o.min_size->first);
        height = std::max(height, o.min_size->second);
    }
    gtk_window_set_default_size(GTK_WINDOW(win), width, height);
    if (o.min_size) {
        GdkGeometry geo{};
        geo.min_width = o.min_size->first;
        geo.min_height = o.min_size->second;
        gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(win), o.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win), o.decorations);
    if (o.centered) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    if (o.transparent) {
        // Without a compositing screen there is no RGBA visual; the window then stays opaque.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win)))
            gtk_widget_set_visual(win, rgba);
        gtk_widget_set_app_paintable(win, TRUE);
    }
    if (o.maximized) gtk_window_maximize(GTK_WINDOW(win));
    return win;
}

void AppCore::watch_frame(WindowRec& w) {
    g_signal_connect(w.window, "window-state-event",
                     G_CALLBACK(+[](GtkWidget* win, GdkEventWindowState* e, gpointer data) {
                         auto* core = static_cast<AppCore*>(data);
                         for (auto& r : core->windows) {
                             if (r->window != win) continue;
                             const auto s = e->new_window_state;
                             r->maximized =
                                 (s & GDK_WINDOW_STATE_MAXIMIZED) != 0 && maximising_possible(win);
                             r->fullscreen = (s & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                             r->minimized = (s & GDK_WINDOW_STATE_ICONIFIED) != 0;
                             r->focused = (s & GDK_WINDOW_STATE_FOCUSED) != 0;
                             core->emit_resize(*r);
                         }
                         return FALSE;
                     }),
                     this);
    g_signal_connect(
        w.window, "configure-event",
        G_CALLBACK(+[](GtkWidget* win, GdkEventConfigure* e, gpointer data) {
            auto* core = static_cast<AppCore*>(data);
            for (auto& r : core->windows) {
                if (r->window != win || (r->width == e->width && r->height == e->height)) continue;
                r->width = e->width;
                r->height = e->height;
                core->emit_resize(*r);
            }
            return FALSE;
        }),
        this);
}

}  // namespace kestrova::platform::shell
