// The application: its windows, the event loop, and the handle through which the rest of the
// program reaches them.
#include "platform/shell/app.h"

#include <glib-unix.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include "platform/result.h"
#include "platform/shell/app_core.h"
#include "platform/shell/asset_protocol.h"
#include "platform/shell/page_scripts.h"

namespace kestrova::platform::shell {
namespace {

// A key press handed to the window's page, counted once: the engine hands a key the page left
// unhandled back to the toolkit, which delivers the same event to the view a second time.
void count_key(WindowRec& w, const GdkEventKey& e) {
    const std::pair<guint32, guint16> key{e.time, e.hardware_keycode};
    if (std::find(w.keys_counted.begin(), w.keys_counted.end(), key) != w.keys_counted.end())
        return;
    ++w.keys_sent;
    w.keys_counted.push_back(key);
    if (w.keys_counted.size() > 64) w.keys_counted.pop_front();
}

std::string home_based(const char* xdg_var, const char* fallback) {
    const char* xdg = std::getenv(xdg_var);
    if (xdg != nullptr && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    std::string base = home != nullptr && home[0] != '\0' ? home : g_get_home_dir();
    return base + "/" + fallback;
}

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

constexpr const char* kBackgroundMessage = "kestrovaBackground";

// What a handler of a view's content manager needs to find the view's window.
using ViewOf = std::pair<AppCore*, WebKitWebView*>;

}  // namespace

AppCore::~AppCore() {
    alive = false;
    for (auto& w : windows) {
        drop_close_ask(*w);
        drop_page_waits(*w);
        drop_hang(*w);
        if (w->window != nullptr) {
            g_signal_handlers_disconnect_by_data(w->window, this);
            gtk_widget_destroy(w->window);
        }
    }
    windows.clear();
    if (web != nullptr) g_object_unref(web);
    if (loop != nullptr) g_main_loop_unref(loop);
}

WindowRec* AppCore::find(std::string_view label) {
    for (auto& w : windows) {
        if (w->label == label) return w.get();
    }
    return nullptr;
}

WindowRec* AppCore::find(WebKitWebView* view) {
    for (auto& w : windows) {
        if (w->view == view) return w.get();
    }
    return nullptr;
}

void AppCore::quit_loop() {
    quit = true;
    if (loop != nullptr && g_main_loop_is_running(loop)) g_main_loop_quit(loop);
}

std::expected<void, std::string> AppCore::create_window(const WindowOptions& o) {
    if (!on_main()) return std::unexpected("windows are made on the main thread");
    if (find(o.label) != nullptr)
        return std::unexpected("a window labelled " + o.label + " already exists");
    auto rec = std::make_unique<WindowRec>();
    rec->label = o.label;
    auto key = new_ipc_key();
    KESTROVA_FORWARD_ERROR(key);
    rec->ipc_key = std::move(*key);
    rec->page = std::make_shared<PageTarget>(weak_from_this(), o.label);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (win == nullptr) return std::unexpected("the window could not be made");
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

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    auto add_script = [&](const std::string& source) {
        WebKitUserScript* s =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, s);
        webkit_user_script_unref(s);
    };
    if (o.background) {
        // The page tells the colour it is drawn on, kept for the next start's first frame.
        webkit_user_content_manager_register_script_message_handler(ucm, kBackgroundMessage);
        add_script(background_report_script(kBackgroundMessage));
    }
    add_script("window.__KESTROVA_WINDOW_LABEL__ = " + nlohmann::json(o.label).dump() + ";");
    add_script(ipc_bootstrap_script(rec->ipc_key));
    for (const auto& s : ctx.global_scripts) add_script(s);
    if (o.initialization_script) add_script(*o.initialization_script);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                              "user-content-manager", ucm,
                                              "is-controlled-by-automation", automation, nullptr));
    if (o.background) {
        g_signal_connect_data(
            ucm, (std::string("script-message-received::") + kBackgroundMessage).c_str(),
            G_CALLBACK(
                +[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                    auto* pair = static_cast<ViewOf*>(data);
                    JSCValue* v = webkit_javascript_result_get_js_value(result);
                    if (v == nullptr || !jsc_value_is_string(v)) return;
                    char* text = jsc_value_to_string(v);
                    if (WindowRec* r = pair->first->find(pair->second))
                        pair->first->background_reported(*r, text);
                    g_free(text);
                }),
            new ViewOf(this, view),
            [](gpointer data, GClosure*) { delete static_cast<ViewOf*>(data); },
            static_cast<GConnectFlags>(0));
    }
    g_object_unref(ucm);
    if (automation) {
        webkit_settings_set_enable_write_console_messages_to_stdout(
            webkit_web_view_get_settings(view), TRUE);
    }
    if (o.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    rec->window = win;
    rec->view = view;
    if (o.background) {
        // Until the page draws, the window shows the colour it is drawn on, not black: the one the
        // page last told, else that of the theme the page picks when it has none of its own.
        const auto kept = remembered_background(background_file);
        paint_background(
            *rec, kept ? *kept : (prefers_dark(win) ? o.background->dark : o.background->light));
        g_signal_connect(win, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer data) {
                             auto* core = static_cast<AppCore*>(data);
                             for (auto& r : core->windows) {
                                 if (r->window != w || !r->background) continue;
                                 const uint32_t rgb = *r->background;
                                 cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0,
                                                      ((rgb >> 8) & 0xff) / 255.0,
                                                      (rgb & 0xff) / 255.0);
                                 cairo_paint(cr);
                             }
                             return FALSE;
                         }),
                         this);
        g_signal_connect(win, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                             auto* core = static_cast<AppCore*>(data);
                             for (auto& r : core->windows) {
                                 if (r->window == w && r->background)
                                     core->paint_background(*r, *r->background);
                             }
                         }),
                         this);
    }

    g_signal_connect(win, "window-state-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventWindowState* e, gpointer data) {
                         auto* core = static_cast<AppCore*>(data);
                         for (auto& r : core->windows) {
                             if (r->window != w) continue;
                             const auto s = e->new_window_state;
                             r->maximized =
                                 (s & GDK_WINDOW_STATE_MAXIMIZED) != 0 && maximising_possible(w);
                             r->fullscreen = (s & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                             r->minimized = (s & GDK_WINDOW_STATE_ICONIFIED) != 0;
                             r->focused = (s & GDK_WINDOW_STATE_FOCUSED) != 0;
                             core->emit_resize(*r);
                         }
                         return FALSE;
                     }),
                     this);
    g_signal_connect(win, "configure-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventConfigure* e, gpointer data) {
                         auto* core = static_cast<AppCore*>(data);
                         for (auto& r : core->windows) {
                             if (r->window != w || (r->width == e->width && r->height == e->height))
                                 continue;
                             r->width = e->width;
                             r->height = e->height;
                             core->emit_resize(*r);
                         }
                         return FALSE;
                     }),
                     this);
    // The window manager's close (its button, Alt+F4) and the page's own close both arrive here;
    // the page is asked before the window goes.
    g_signal_connect(win, "delete-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                         auto* core = static_cast<AppCore*>(data);
                         for (auto& r : core->windows) {
                             if (r->window != w) continue;
                             core->ask_close(*r, false);
                             return TRUE;
                         }
                         return FALSE;
                     }),
                     this);
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                         auto* core = static_cast<AppCore*>(data);
                         std::erase_if(core->windows, [w](const auto& r) {
                             if (r->window != w) return false;
                             drop_close_ask(*r);
                             drop_page_waits(*r);
                             drop_hang(*r);
                             return true;
                         });
                         if (core->windows.empty()) core->quit_loop();
                     }),
                     this);

    // A page whose process ends would leave the window blank, with no close button of its own.
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer data) {
            auto* core = static_cast<AppCore*>(data);
            if (WindowRec* r = core->find(v)) core->page_ended(*r, reason);
        }),
        this);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                         auto* core = static_cast<AppCore*>(data);
                         WindowRec* r = core->find(v);
                         if (r == nullptr) return;
                         // A new page counts the keys it is given from nothing.
                         if (event == WEBKIT_LOAD_COMMITTED) {
                             r->keys_sent = 0;
                             r->keys_counted.clear();
                         }
                         if (event == WEBKIT_LOAD_FINISHED) core->page_loaded(*r);
                     }),
                     this);
    // The user acting on the page has the desktop check that it answers. Keys are counted as
    // they are handed to the engine, so a close can tell whether the page has had them all
    // (window_close.cpp).
    for (const char* signal : {"key-press-event", "button-press-event"}) {
        g_signal_connect(view, signal, G_CALLBACK(+[](GtkWidget* v, GdkEvent* e, gpointer data) {
                             auto* core = static_cast<AppCore*>(data);
                             WindowRec* r = core->find(WEBKIT_WEB_VIEW(v));
                             if (r == nullptr) return FALSE;
                             if (e->type == GDK_KEY_PRESS) count_key(*r, e->key);
                             core->probe(*r);
                             return FALSE;
                         }),
                         this);
    }
    // The web engine finds out whether the page's process answers; a page that stops answering
    // is met by the desktop (page_hang.cpp).
    g_signal_connect(view, "notify::is-web-process-responsive",
                     G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer data) {
                         auto* core = static_cast<AppCore*>(data);
                         if (WindowRec* r = core->find(v)) core->answering_changed(*r);
                     }),
                     this);

    rec->uri = std::string(kOrigin) + "/" + o.path;
    webkit_web_view_load_uri(view, rec->uri.c_str());
    windows.push_back(std::move(rec));
    gtk_widget_show_all(win);
    return {};
}

// --- AppHandle ---

std::expected<void, std::string> AppHandle::run_on_main(std::function<void()> step) const {
    auto core = core_.lock();
    if (!core || !core->alive || core->quit) return std::unexpected("the event loop has ended");
    if (core->on_main()) {
        step();
        return {};
    }
    auto* fn = new std::function<void()>(std::move(step));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        fn, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return {};
}

void AppHandle::exit() const {
    auto core = core_.lock();
    if (!core) return;
    std::weak_ptr<AppCore> weak = core;
    // Each page is given its moment first, as on any other ending.
    (void)run_on_main([weak] {
        if (auto c = weak.lock()) c->end_program();
    });
}

bool AppHandle::request_restart() const {
    auto core = core_.lock();
    if (!core) return false;
    core->restart = true;
    exit();
    return true;
}

std::expected<void, std::string> AppHandle::create_window(const WindowOptions& options) const {
    auto core = core_.lock();
    if (!core) return std::unexpected("the application has ended");
    return core->create_window(options);
}

WebKitWebView* AppHandle::webview(std::string_view label) const {
    auto core = core_.lock();
    if (!core) return nullptr;
    WindowRec* w = core->find(label);
    return w != nullptr ? w->view : nullptr;
}

GtkWindow* AppHandle::gtk_window(std::string_view label) const {
    auto core = core_.lock();
    if (!core) return nullptr;
    WindowRec* w = core->find(label);
    return w != nullptr ? GTK_WINDOW(w->window) : nullptr;
}

bool AppHandle::present(std::string_view label, const std::string& startup_id) const {
    auto core = core_.lock();
    if (!core || !core->alive || core->quit || core->ending) return false;
    WindowRec* w = core->find(label);
    if (w == nullptr || w->window == nullptr) return true;
    GtkWindow* win = GTK_WINDOW(w->window);
    // The launcher's id ends its start-up notice and gives the window the time it carries; the
    // toolkit presents the window itself only for an id made up of that time alone, so it is
    // presented below in any case.
    if (!startup_id.empty() && gtk_widget_get_realized(w->window))
        gtk_window_set_startup_id(win, startup_id.c_str());
    guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    // The X server's time stands in for the user's action, which a window manager weighs before
    // it moves the focus.
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
#endif
    gtk_window_present_with_time(win, time);
    return true;
}

void AppHandle::present_when_shown(std::string_view label, const std::string& startup_id,
                                   std::function<void(bool)> done) const {
    auto core = core_.lock();
    WindowRec* w =
        core && core->alive && !core->quit && !core->ending ? core->find(label) : nullptr;
    if (w == nullptr || !w->page_lost) {
        done(present(label, startup_id));
        return;
    }
    w->on_page_back.push_back(
        [handle = *this, label = std::string(label), startup_id,
         done = std::move(done)](bool back) { done(back && handle.present(label, startup_id)); });
}

// --- App ---

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

bool automation_requested() {
    const char* v = std::getenv("KESTROVA_TEST_AUTOMATION");
    return v != nullptr && std::string_view(v) == "1";
}

std::expected<App, std::string> App::build(Context context, InvokeHandler handler,
                                           SetupHook setup) {
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected("the display could not be opened");
    auto core = std::make_shared<AppCore>();
    core->ctx = std::move(context);
    core->handler = std::move(handler);
    core->setup = std::move(setup);
    core->main_thread = std::this_thread::get_id();
    core->loop = g_main_loop_new(nullptr, FALSE);

    std::string data_dir = core->ctx.data_dir;
    if (data_dir.empty())
        data_dir = home_based("XDG_DATA_HOME", ".local/share") + "/" + core->ctx.identifier;
    core->background_file = data_dir + "/window-background";
    const std::string cache_dir =
        home_based("XDG_CACHE_HOME", ".cache") + "/" + core->ctx.identifier;
    WebKitWebsiteDataManager* dm =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    core->web = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
    webkit_web_context_register_uri_scheme(
        core->web, std::string(kScheme).c_str(),
        [](WebKitURISchemeRequest* req, gpointer data) {
            static_cast<AppCore*>(data)->handle_request(req);
        },
        core.get(), nullptr);
    if (automation_requested()) {
        // Only a test run asks for this: a WebDriver session then drives the first window.
        core->automation = true;
        webkit_web_context_set_automation_allowed(core->web, TRUE);
        g_signal_connect(
            core->web, "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                auto* info = webkit_application_info_new();
                webkit_application_info_set_name(info, "kestrova_desktop");
                webkit_automation_session_set_application_info(session, info);
                webkit_application_info_unref(info);
                g_signal_connect(session, "create-web-view",
                                 G_CALLBACK(+[](WebKitAutomationSession*, gpointer core_ptr) {
                                     auto* c = static_cast<AppCore*>(core_ptr);
                                     return c->windows.empty() ? nullptr : c->windows.front()->view;
                                 }),
                                 data);
            }),
            core.get());
    }
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(core->web);
    webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kScheme).c_str());

    const auto& icon = core->ctx.default_icon_rgba;
    const int side = core->ctx.default_icon_side;
    if (side > 0 && icon.size() == static_cast<size_t>(side) * static_cast<size_t>(side) * 4) {
        GBytes* bytes = g_bytes_new(icon.data(), icon.size());
        GdkPixbuf* pix =
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4);
        gtk_window_set_default_icon(pix);
        g_object_unref(pix);
        g_bytes_unref(bytes);
    }
    return App(std::move(core));
}

void App::start() {
    if (core_->started) return;
    core_->started = true;
    auto* weak = new std::weak_ptr<AppCore>(core_);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto core = static_cast<std::weak_ptr<AppCore>*>(data)->lock();
            if (!core || !core->setup) return G_SOURCE_REMOVE;
            auto r = core->setup(AppHandle(core));
            if (!r) {
                core->setup_error = r.error();
                core->quit_loop();
            }
            return G_SOURCE_REMOVE;
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<AppCore>*>(data); });
}

std::expected<void, std::string> App::run() {
    start();
    // A termination (a logout, `kill`) ends the program as closing its windows does.
    const guint terminate = g_unix_signal_add(
        SIGTERM,
        [](gpointer data) -> gboolean {
            auto* core = static_cast<AppCore*>(data);
            // Asked again while the end waits on a page that does not answer: end without it.
            if (core->ending)
                core->quit_loop();
            else
                core->end_program();
            return G_SOURCE_CONTINUE;
        },
        core_.get());
    if (!core_->quit) g_main_loop_run(core_->loop);
    g_source_remove(terminate);
    if (core_->setup_error) return std::unexpected(*core_->setup_error);
    return {};
}

bool App::iterate(bool may_block) {
    return g_main_context_iteration(nullptr, may_block);
}

std::optional<std::string> App::setup_error() const {
    return core_->setup_error;
}

bool App::restart_requested() const {
    return core_->restart;
}

bool App::running() const {
    return !core_->quit;
}

AppHandle App::handle() const {
    return AppHandle(core_);
}

}  // namespace kestrova::platform::shell
