// A page whose web process stops answering (stopped, stuck in a loop, starved of memory). The
// window keeps its last frame, what is typed or clicked there waits in the web engine's queues,
// and the close button is the page's own: the user would have no word and no way out. The web
// engine reports a process that has not answered for about 3 s; once that has held for
// kHangWordMs more, the desktop says so in a dialog of its own, a window that needs no window
// manager to be shown or clicked, with three choices: wait, load the page again with the flow as
// last saved, or close. The dialog goes by itself when the page answers again.
//
// The engine does not always find a stopped process out (it checks only some of what it sends),
// so the desktop also asks the page itself for a trivial answer whenever the user acts on it or
// something is about to rely on it; one that has not come within kProbeMs counts the same.
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "platform/shell/app_core.h"

namespace kestrova::platform::shell {
namespace {

// The engine reports after about 3 s without an answer; 2 s more lets a busy machine's long
// pause (a page laying out a large flow while every processor is taken) pass without a dialog,
// while a user who types into a window that shows nothing is told within about 5 s.
constexpr guint kHangWordMs = 2000;
// A page still loading on a busy machine is often held up longer, and a start or a reload should
// not be met by a dialog that goes a moment later: it is told only after this long.
constexpr guint kLoadingHangWordMs = 10000;
// A trivial call answers within milliseconds, within a second on a machine whose processors are
// all taken; 3 s without its answer is the engine's own measure of a process not answering.
constexpr guint kProbeMs = 3000;
// After "Wait", the word comes back when the page still has not answered after this long.
constexpr guint kAskAgainMs = 15000;

enum Response : int { kWait = 1, kReload = 2, kClose = 3 };

struct Target {
    std::weak_ptr<AppCore> core;
    std::string label;
};

void say(const std::string& line) {
    const std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

// Runs `step` on the window named in `data` after `ms`, unless the window or the core has gone.
guint after(guint ms, std::weak_ptr<AppCore> core, std::string label,
            void (*step)(AppCore&, WindowRec&)) {
    struct Timed {
        Target target;
        void (*step)(AppCore&, WindowRec&);
    };
    return g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
            const auto* t = static_cast<Timed*>(data);
            if (auto c = t->target.core.lock()) {
                if (WindowRec* rec = c->find(t->target.label)) {
                    rec->hang_timer = 0;  // this source ends by returning
                    t->step(*c, *rec);
                }
            }
            return G_SOURCE_REMOVE;
        },
        new Timed{{std::move(core), std::move(label)}, step},
        [](gpointer data) { delete static_cast<Timed*>(data); });
}

void stop_timer(WindowRec& w) {
    if (w.hang_timer != 0) g_source_remove(w.hang_timer);
    w.hang_timer = 0;
}

void close_dialog(WindowRec& w) {
    if (w.hang_dialog == nullptr) return;
    GtkWidget* d = std::exchange(w.hang_dialog, nullptr);
    gtk_widget_destroy(d);
}

void tell_answer_waits(WindowRec& w, bool answering) {
    auto waits = std::move(w.on_answer);
    w.on_answer.clear();
    for (auto& done : waits) done(answering);
}

std::optional<uint32_t> parse_hex(const std::string& text) {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    uint32_t v = 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (d < 0) return std::nullopt;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    return v;
}

// "rgb(r, g, b)" as the page's computed style gives an opaque colour.
std::optional<uint32_t> parse_rgb(const std::string& css) {
    unsigned r = 256, g = 256, b = 256;
    char end = 0;
    if (std::sscanf(css.c_str(), "rgb(%u, %u, %u%c", &r, &g, &b, &end) != 4 || end != ')' ||
        r > 255 || g > 255 || b > 255)
        return std::nullopt;
    return (r << 16) | (g << 8) | b;
}

std::string hex(uint32_t rgb) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%06x", rgb & 0xffffffu);
    return buf;
}

GdkRGBA to_rgba(uint32_t rgb) {
    return GdkRGBA{static_cast<double>((rgb >> 16) & 0xff) / 255.0,
                   static_cast<double>((rgb >> 8) & 0xff) / 255.0,
                   static_cast<double>(rgb & 0xff) / 255.0, 1.0};
}

// Whether a page drawn on `rgb` is in a dark theme: its background is darker than middle grey.
bool dark(uint32_t rgb) {
    const unsigned r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    return 299 * r + 587 * g + 114 * b < 128 * 1000;
}

void add_provider_to_all(GtkWidget* widget, gpointer provider) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), add_provider_to_all, provider);
}

// The dialog speaks for its window, so it is drawn in that window's theme: over a dark page, in
// the dark variant of the desktop's theme. It is given to the dialog's own widgets only: the
// program-wide dark preference would also reach the page's engine, which takes it as the
// colours the page should prefer. Called once every widget of the dialog is in it.
void follow_page_theme(GtkWidget* dialog, const std::optional<uint32_t>& page_background) {
    if (!page_background || !dark(*page_background)) return;
    gchar* theme = nullptr;
    g_object_get(gtk_widget_get_settings(dialog), "gtk-theme-name", &theme, nullptr);
    // Owned by the toolkit; a theme with no dark variant gives its only one, as before.
    GtkCssProvider* dark_theme =
        gtk_css_provider_get_named(theme != nullptr ? theme : "Adwaita", "dark");
    g_free(theme);
    if (dark_theme != nullptr) add_provider_to_all(dialog, dark_theme);
}

}  // namespace

void drop_hang(WindowRec& w) {
    stop_timer(w);
    if (w.probe_timer != 0) g_source_remove(w.probe_timer);
    w.probe_timer = 0;
    w.probing = false;
    close_dialog(w);
    // Whoever waits hears nothing: the window or its page is going.
    w.on_answer.clear();
}

void AppCore::probe(WindowRec& w) {
    if (w.probing || w.view == nullptr) return;
    w.probing = true;
    w.probe_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kProbeMs,
        [](gpointer data) -> gboolean {
            const auto* t = static_cast<Target*>(data);
            if (auto c = t->core.lock()) {
                if (WindowRec* rec = c->find(t->label)) {
                    rec->probe_timer = 0;  // this source ends by returning
                    if (rec->probing) c->set_answering(*rec, false);
                }
            }
            return G_SOURCE_REMOVE;
        },
        new Target{weak_from_this(), w.label},
        [](gpointer data) { delete static_cast<Target*>(data); });
    webkit_web_view_call_async_javascript_function(
        w.view, "return true;", -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            std::unique_ptr<Target> t(static_cast<Target*>(data));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(src), res, &err);
            if (v != nullptr) g_object_unref(v);
            if (err != nullptr) g_error_free(err);
            auto c = t->core.lock();
            WindowRec* rec = c ? c->find(t->label) : nullptr;
            if (rec == nullptr || !rec->probing) return;
            rec->probing = false;
            if (rec->probe_timer != 0) g_source_remove(rec->probe_timer);
            rec->probe_timer = 0;
            // Answered, even late: the page answers again.
            c->set_answering(*rec, true);
            tell_answer_waits(*rec, true);
        },
        new Target{weak_from_this(), w.label});
}

void AppCore::answering_changed(WindowRec& w) {
    set_answering(w, webkit_web_view_get_is_web_process_responsive(w.view) != FALSE);
}

void AppCore::set_answering(WindowRec& w, bool now) {
    if (now == w.answering) return;
    w.answering = now;
    if (!now) {
        if (!w.on_answer.empty()) {
            // A later start is waiting to hear: the word is shown at once, in front.
            tell_answer_waits(w, false);
            show_hang(w);
            return;
        }
        if (w.hang_dialog == nullptr && w.hang_timer == 0) {
            const bool loading = webkit_web_view_is_loading(w.view) != FALSE;
            w.hang_timer = after(loading ? kLoadingHangWordMs : kHangWordMs, weak_from_this(),
                                 w.label, [](AppCore& c, WindowRec& r) { c.show_hang(r); });
        }
        return;
    }
    stop_timer(w);
    if (w.hang_dialog != nullptr) {
        say("[window] the window's page answers again");
        close_dialog(w);
    }
    // A close that waited on the page is given its usual moment from now.
    resume_close(w);
}

void AppCore::show_hang(WindowRec& w) {
    stop_timer(w);
    if (w.window == nullptr) return;
    if (w.hang_dialog != nullptr) {
        gtk_window_present(GTK_WINDOW(w.hang_dialog));
        return;
    }
    const std::string& name = ctx.product_name;
    GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(w.window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                          GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                          "%s is not answering", name.c_str());
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(d),
        "Its window has stopped answering: what you type or click there waits until it answers "
        "again. You can wait for it, reload the window with the flow as it was last saved "
        "(what was done since then is lost), or close %s.",
        name.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(d), "_Wait", kWait, "_Reload", kReload, "_Close", kClose,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(d), kWait);
    // The three choices share the dialog's width, each a wide target.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(d));
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (GTK_IS_BUTTON_BOX(area)) {
        gtk_button_box_set_layout(GTK_BUTTON_BOX(area), GTK_BUTTONBOX_EXPAND);
        gtk_box_set_homogeneous(GTK_BOX(area), TRUE);
    }
    gtk_window_set_title(GTK_WINDOW(d), (name + " is not answering").c_str());
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    g_signal_connect_data(
        d, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
            const auto* t = static_cast<Target*>(data);
            auto c = t->core.lock();
            if (!c) return;
            if (WindowRec* rec = c->find(t->label)) c->hang_answered(*rec, response);
        }),
        new Target{weak_from_this(), w.label},
        [](gpointer data, GClosure*) { delete static_cast<Target*>(data); },
        static_cast<GConnectFlags>(0));
    follow_page_theme(d, w.background);
    w.hang_dialog = d;
    gtk_widget_show_all(d);
    gtk_window_present(GTK_WINDOW(d));
    say("[window] the window's page is not answering, so the window asks whether to wait, "
        "reload it or close " +
        name);
}

void AppCore::hang_answered(WindowRec& w, int response) {
    close_dialog(w);
    if (response != kReload && response != kClose) {
        // Waiting (the dialog's own close counts as waiting): asked again later if still stuck.
        if (!w.answering) {
            w.hang_timer =
                after(kAskAgainMs, weak_from_this(), w.label, [](AppCore& c, WindowRec& r) {
                    if (!r.answering) c.show_hang(r);
                });
        }
        return;
    }
    if (w.answering) return;  // it came back meanwhile; nothing to end
    const bool reload = response == kReload && !ending;
    if (reload) {
        say("[window] the window's page was not answering and is loaded again, as chosen, with "
            "the flow as last saved");
        // A close asked of the page that is ended is given up: the user chose to go on.
        drop_close_ask(w);
        w.hang_choice = WindowRec::HangChoice::Reload;
        webkit_web_view_terminate_web_process(w.view);
        return;
    }
    say("[window] the window's page was not answering and " + ctx.product_name +
        " ends without it, as chosen");
    w.hang_choice = WindowRec::HangChoice::Close;
    // The process goes too, so that nothing of it is left stopped or spinning.
    webkit_web_view_terminate_web_process(w.view);
    if (ending) {
        // The end was waiting on this page's answer: it goes on without it.
        if (w.close_asked != 0) end_close(w.label, w.close_asked, true);
        return;
    }
    // The "destroy" handler drops the record and ends the loop after the last window.
    gtk_widget_destroy(w.window);
}

void AppCore::paint_background(WindowRec& w, uint32_t rgb) {
    w.background = rgb;
    const GdkRGBA colour = to_rgba(rgb);
    if (w.view != nullptr) webkit_web_view_set_background_color(w.view, &colour);
    if (w.window != nullptr) {
        if (GdkWindow* gdk = gtk_widget_get_window(w.window)) {
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gdk_window_set_background_rgba(gdk, &colour);
            G_GNUC_END_IGNORE_DEPRECATIONS
        }
        gtk_widget_queue_draw(w.window);
    }
}

void AppCore::background_reported(WindowRec& w, const std::string& css) {
    const auto rgb = parse_rgb(css);
    if (!rgb || rgb == w.background) return;
    paint_background(w, *rgb);
    if (background_file.empty()) return;
    // Kept for the next start's first frame; a failed write only costs that frame its colour.
    const std::string tmp = background_file + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << hex(*rgb) << "\n";
        if (!out) return;
    }
    std::rename(tmp.c_str(), background_file.c_str());
}

std::optional<uint32_t> remembered_background(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return parse_hex(line);
}

void AppHandle::when_answering(std::string_view label, std::function<void(bool)> done) const {
    auto core = core_.lock();
    WindowRec* w = core ? core->find(label) : nullptr;
    if (w == nullptr || w->page_lost) {
        done(true);
        return;
    }
    if (!w->answering) {
        core->show_hang(*w);
        done(false);
        return;
    }
    w->on_answer.push_back(std::move(done));
    core->probe(*w);
}

}  // namespace kestrova::platform::shell
