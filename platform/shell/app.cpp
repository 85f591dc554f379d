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

namespace kestrova::platform::shell {
namespace {

// Takes the XDG variable only when it holds an absolute path; a relative or empty value counts as
// unset. With HOME=/home/u and no XDG_DATA_HOME, the fallback ".local/share" gives
// "/home/u/.local/share". An empty HOME is passed over for GLib's own lookup.
std::string home_based(const char* xdg_var, const char* fallback) {
    const char* xdg = std::getenv(xdg_var);
    if (xdg != nullptr && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    std::string base = home != nullptr && home[0] != '\0' ? home : g_get_home_dir();
    return base + "/" + fallback;
}

}  // namespace

AppCore::~AppCore() {
    alive = false;
    for (auto& w : windows) {
        forget_window(*w);
        if (w->window != nullptr) {
            // Destroying a widget emits signals, so the handlers that carry this core as their
            // data are cut first; otherwise they would run on an object already being torn down.
            g_signal_handlers_disconnect_by_data(w->window, this);
            gtk_widget_destroy(w->window);
        }
    }
    windows.clear();
    if (web != nullptr) g_object_unref(web);
    if (loop != nullptr) g_main_loop_unref(loop);
}

// The record stays owned by the list, so the pointer is good only until that window is removed.
// Null for an unknown label.
WindowRec* AppCore::find(std::string_view label) {
    for (auto& w : windows) {
        if (w->label == label) return w.get();
    }
    return nullptr;
}

// Null for a view that is in no listed window, which includes one that create_window() is still
// building.
WindowRec* AppCore::find(WebKitWebView* view) {
    for (auto& w : windows) {
        if (w->view == view) return w.get();
    }
    return nullptr;
}

// The flag is set even when the loop is not running: g_main_loop_quit() has no lasting effect
// before g_main_loop_run(), so run() looks at the flag to avoid entering a loop whose end was
// already asked for.
void AppCore::quit_loop() {
    quit = true;
    if (loop != nullptr && g_main_loop_is_running(loop)) g_main_loop_quit(loop);
}

// Builds the whole window in a local record and lists it only near the end, so a failure on the
// way leaves no entry behind and the label stays free. Labels are unique, since every lookup by
// label returns the first match.
std::expected<void, std::string> AppCore::create_window(const WindowOptions& o) {
    if (!on_main()) return std::unexpected("windows are made on the main thread");
    if (find(o.label) != nullptr)
        return std::unexpected("a window labelled " + o.label + " already exists");
    auto rec = std::make_unique<WindowRec>();
    rec->label = o.label;
    // Made before any widget, so that a failure here has no window to destroy.
    auto key = new_ipc_key();
    KESTROVA_FORWARD_ERROR(key);
    rec->ipc_key = std::move(*key);
    // The target is given a weak reference because the core owns the record; a shared one would
    // close a cycle.
    rec->page = std::make_shared<PageTarget>(weak_from_this(), o.label);
    rec->input_once_shown = o.input_once_shown;

    rec->window = make_frame(o);
    if (rec->window == nullptr) return std::unexpected("the window could not be made");
    make_view(*rec, o);
    watch_frame(*rec);
    watch_close(*rec);
    watch_page(*rec);
    watch_input(*rec);

    rec->uri = std::string(kOrigin) + "/" + o.path;
    webkit_web_view_load_uri(rec->view, rec->uri.c_str());
    // The widget pointer is saved before the record is moved away. Listing comes before showing,
    // so handlers that run while the window is shown can already find it.
    GtkWidget* win = rec->window;
    windows.push_back(std::move(rec));
    gtk_widget_show_all(win);
    return {};
}

// --- AppHandle ---

std::expected<void, std::string> AppHandle::run_on_main(std::function<void()> step) const {
    // Success means that the step ran or was queued. A queued step may still be waiting when this
    // returns, and it is not run if the loop ends first.
    auto core = core_.lock();
    if (!core || !core->alive || core->quit) return std::unexpected("the event loop has ended");
    if (core->on_main()) {
        step();
        return {};
    }
    // Moved to the heap because the caller may return before the step runs; the destroy notify
    // frees it together with its source.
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
    // The queued step holds the core weakly, so it does not keep the application alive. An error
    // from run_on_main() is dropped because the loop has then already ended.
    std::weak_ptr<AppCore> weak = core;
    // Each page is given its moment first, as on any other ending.
    (void)run_on_main([weak] {
        if (auto c = weak.lock()) c->end_program();
    });
}

bool AppHandle::request_restart() const {
    auto core = core_.lock();
    if (!core) return false;
    // Set before exit(), which on the main thread starts the ending at once. The mark stays even
    // when the loop is already over, so restart_requested() still reports it.
    core->restart = true;
    exit();
    return true;
}

std::expected<void, std::string> AppHandle::create_window(const WindowOptions& options) const {
    auto core = core_.lock();
    if (!core) return std::unexpected("the application has ended");
    return core->create_window(options);
}

// Null both when the application is gone and when no window has this label. The view remains the
// window's own.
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
    // Stays in use on displays other than X11, and for a window not yet realized, which has no
    // GdkWindow to ask.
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

// In the usual case `done` is called before this returns, so callers must be ready for that. An
// unknown label takes the same path and gets present()'s answer: true, unless the program is
// ending.
void AppHandle::present_when_shown(std::string_view label, const std::string& startup_id,
                                   std::function<void(bool)> done) const {
    auto core = core_.lock();
    WindowRec* w =
        core && core->alive && !core->quit && !core->ending ? core->find(label) : nullptr;
    if (w == nullptr || !w->page_lost) {
        done(present(label, startup_id));
        return;
    }
    // Label and id are copied because the call outlives the caller's strings, and the handle holds
    // the core only weakly, so the core's own list does not keep it alive. When the page is back,
    // present() checks afresh whether the program has begun to end.
    w->on_page_back.push_back(
        [handle = *this, label = std::string(label), startup_id,
         done = std::move(done)](bool back) { done(back && handle.present(label, startup_id)); });
}

// --- App ---

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
// A moved-from App holds no core, so it may only be assigned to or destroyed.
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

// Only the exact value "1" counts; "true" or an empty value does not.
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
    // The thread that calls build() is recorded as the main one, so it must also be the thread
    // that runs the loop.
    core->main_thread = std::this_thread::get_id();
    core->loop = g_main_loop_new(nullptr, FALSE);

    std::string data_dir = core->ctx.data_dir;
    if (data_dir.empty())
        data_dir = home_based("XDG_DATA_HOME", ".local/share") + "/" + core->ctx.identifier;
    core->background_file = data_dir + "/window-background";
    // The cache folder follows XDG_CACHE_HOME even when the context names its own data folder.
    const std::string cache_dir =
        home_based("XDG_CACHE_HOME", ".cache") + "/" + core->ctx.identifier;
    WebKitWebsiteDataManager* dm =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    core->web = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
    // The core is passed as a plain pointer with no destroy notify. It owns the web context, so a
    // shared reference held here would keep both alive for good.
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
                                     // The session gets the first window's existing view rather
                                     // than a new one, and null while there is no window.
                                     return c->windows.empty() ? nullptr : c->windows.front()->view;
                                 }),
                                 data);
            }),
            core.get());
    }
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(core->web);
    // A custom scheme has neither standing by default: the first call lets WebKit treat its pages
    // as a secure origin, the second lets requests to it follow the CORS rules.
    webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kScheme).c_str());

    const auto& icon = core->ctx.default_icon_rgba;
    const int side = core->ctx.default_icon_side;
    // The pixels must fill the square exactly: a side of 32 needs 32 * 32 * 4 = 4096 bytes. Any
    // other size leaves the default icon unset, as the pixbuf would otherwise read past the data.
    if (side > 0 && icon.size() == static_cast<size_t>(side) * static_cast<size_t>(side) * 4) {
        // g_bytes_new() copies the pixels, so the icon does not depend on the context's vector.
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
    // Lets run() follow an explicit start() without running the setup hook twice.
    if (core_->started) return;
    core_->started = true;
    // Weak, so that a setup still queued when the App is destroyed finds no core and does nothing.
    auto* weak = new std::weak_ptr<AppCore>(core_);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto core = static_cast<std::weak_ptr<AppCore>*>(data)->lock();
            if (!core || !core->setup) return G_SOURCE_REMOVE;
            auto r = core->setup(AppHandle(core));
            if (!r) {
                // Stored before the loop is stopped, since run() reads it once the loop has
                // returned.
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
            // GLib delivers the signal as an ordinary source on the loop, not inside a signal
            // handler, so GTK may be used here.
            auto* core = static_cast<AppCore*>(data);
            // Asked again while the end waits on a page that does not answer: end without it.
            if (core->ending)
                core->quit_loop();
            else
                core->end_program();
            // The source has to stay, or a second SIGTERM would not reach the branch that ends
            // without the page.
            return G_SOURCE_CONTINUE;
        },
        core_.get());
    // A quit may come before this point when the caller has already turned the loop with
    // iterate(); entering it then would wait for an end that has passed.
    if (!core_->quit) g_main_loop_run(core_->loop);
    // The source carries a plain pointer to the core, so it must be gone before the App can be
    // destroyed.
    g_source_remove(terminate);
    if (core_->setup_error) return std::unexpected(*core_->setup_error);
    return {};
}

// Turns the default context once and returns whether anything was dispatched. It does not look at
// the quit flag, so a caller's own loop has to test running().
bool App::iterate(bool may_block) {
    return g_main_context_iteration(nullptr, may_block);
}

// Empty also while the setup hook has not run yet, so it shows success only after that.
std::optional<std::string> App::setup_error() const {
    return core_->setup_error;
}

bool App::restart_requested() const {
    return core_->restart;
}

// True from build() on, before the loop has turned at all; it says only that no quit has been
// asked for.
bool App::running() const {
    return !core_->quit;
}

// Handles refer to the core weakly, so keeping one does not prolong the application.
AppHandle App::handle() const {
    return AppHandle(core_);
}

}  // namespace kestrova::platform::shell
