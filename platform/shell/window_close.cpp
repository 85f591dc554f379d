// How a window ends. Whatever ends it (its page's close button, the window manager, a signal,
// the program quitting), its page is asked first and given a moment: an edit still waiting for
// its autosave is written then, and a page with something to ask the user may keep the window.
// A page whose process has ended cannot answer, so its window goes at once. A page whose process
// has stopped answering is waited for, however long, until it answers (it then has its moment)
// or the user chooses in the window's word about it (page_hang.cpp): a close made in a hang
// would otherwise go before the page could write what was typed before it.
#include <algorithm>
#include <vector>

#include "platform/shell/app_core.h"

namespace kestrova::platform::shell {
namespace {

// How long a page that answers the web engine may take to answer before its window goes without
// the answer. Writing what is pending takes a page well under a second, but several on a machine
// whose processors are all taken; a page that is stuck instead is found out by the engine within
// about 3 s and then waited for as a hang.
constexpr guint kCloseWaitMs = 10000;

// How long a close waits for the page to take one more of the keys typed before it (the engine
// hands a page that goes on a key at a time, tens a second on a machine whose processors are all
// taken), and how often it asks meanwhile.
constexpr std::chrono::milliseconds kKeysStall{2000};
constexpr guint kKeysAskAgainMs = 50;

// What the asking call and the bound carry back to the core.
struct CloseAsk {
    std::weak_ptr<AppCore> core;
    std::string label;
    uint64_t number = 0;
};

}  // namespace

void AppCore::watch_close(WindowRec& w) {
    // The window manager's close (its button, Alt+F4) and the page's own close both arrive here;
    // the page is asked before the window goes.
    g_signal_connect(w.window, "delete-event",
                     G_CALLBACK(+[](GtkWidget* win, GdkEvent*, gpointer data) -> gboolean {
                         auto* core = static_cast<AppCore*>(data);
                         for (auto& r : core->windows) {
                             if (r->window != win) continue;
                             core->ask_close(*r, false);
                             return TRUE;
                         }
                         return FALSE;
                     }),
                     this);
    g_signal_connect(w.window, "destroy", G_CALLBACK(+[](GtkWidget* win, gpointer data) {
                         auto* core = static_cast<AppCore*>(data);
                         std::erase_if(core->windows, [win](const auto& r) {
                             if (r->window != win) return false;
                             forget_window(*r);
                             return true;
                         });
                         if (core->windows.empty()) core->quit_loop();
                     }),
                     this);
}

void forget_window(WindowRec& w) {
    drop_close_ask(w);
    drop_page_waits(w);
    drop_hang(w);
    drop_held(w);
}

// Ends the wait for the answer to the window's ask after `ms`, as though the page had agreed.
void AppCore::bound_close_ask(WindowRec& w, guint ms) {
    if (w.close_timer != 0) g_source_remove(w.close_timer);
    w.close_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
            const auto* ask = static_cast<CloseAsk*>(data);
            if (auto core = ask->core.lock()) {
                WindowRec* rec = core->find(ask->label);
                if (rec != nullptr && rec->close_asked == ask->number) {
                    rec->close_timer = 0;  // this source ends by returning
                    // A page that stopped answering is not given up on by the clock: it is
                    // waited for until it answers (and then has its moment) or the user chooses.
                    if (!rec->answering && !rec->page_lost) return G_SOURCE_REMOVE;
                }
                core->end_close(ask->label, ask->number, true);
            }
            return G_SOURCE_REMOVE;
        },
        new CloseAsk{weak_from_this(), w.label, w.close_asked},
        [](gpointer data) { delete static_cast<CloseAsk*>(data); });
}

void AppCore::ask_close(WindowRec& w, bool force) {
    if (w.close_asked != 0) {
        // Already asked: a forced close only stops the page from keeping the window.
        w.close_forced = w.close_forced || force;
        return;
    }
    w.close_asked = ++closes_asked;
    w.close_forced = force;
    if (w.page_lost) {
        // A page whose process ended has nothing left to write and cannot answer; the one being
        // loaded in its place holds nothing newer than what the last one wrote. The window goes
        // at once (on the next turn of the loop, as an answer would).
        bound_close_ask(w, 0);
        return;
    }
    w.close_call = g_cancellable_new();
    // Whether the page answers is checked at once: one that does not is waited for as a hang.
    probe(w);
    if (w.answering)
        bound_close_ask(w, kCloseWaitMs);
    else if (w.hang_dialog == nullptr && w.hang_timer == 0)
        show_hang(w);  // known stuck, its word put aside: the close brings it back

    ask_page_close(w);
}

void AppCore::ask_page_close(WindowRec& w) {
    // The keys the page had been given are read before its guards write what is pending, so a
    // count that matches the keys handed to the engine means every one of them was written.
    const char* body =
        w.close_forced
            ? "const ipc = window.__KESTROVA_IPC__; if (!ipc) return true; const seen = ipc.keys "
              "? ipc.keys() : null; await ipc.closing(true); return seen ?? true;"
            : "const ipc = window.__KESTROVA_IPC__; if (!ipc) return true; const seen = ipc.keys "
              "? ipc.keys() : null; return (await ipc.closing(false)) ? (seen ?? true) : false;";
    webkit_web_view_call_async_javascript_function(
        w.view, body, -1, nullptr, nullptr, nullptr, w.close_call,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            std::unique_ptr<CloseAsk> ask(static_cast<CloseAsk*>(data));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(src), res, &err);
            // A page that cannot answer (gone, still loading, its script failing) does not keep
            // its window.
            bool close = true;
            std::optional<uint64_t> seen;
            if (v != nullptr) {
                if (jsc_value_is_boolean(v)) {
                    close = jsc_value_to_boolean(v);
                } else if (jsc_value_is_number(v)) {
                    const double n = jsc_value_to_double(v);
                    if (n >= 0) seen = static_cast<uint64_t>(n);
                }
                g_object_unref(v);
            }
            if (err != nullptr) {
                const bool dropped = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                g_error_free(err);
                if (dropped) return;  // the ask was already settled
            }
            if (auto core = ask->core.lock())
                core->close_answered(ask->label, ask->number, close, seen);
        },
        new CloseAsk{weak_from_this(), w.label, w.close_asked});
}

void AppCore::close_answered(const std::string& label, uint64_t ask, bool close,
                             std::optional<uint64_t> keys_seen) {
    WindowRec* w = find(label);
    if (w == nullptr || w->close_asked != ask) return;
    // Keys typed before the close that the engine still holds for the page (it hands them over
    // one at a time, and a click queued with them may come first): the page is asked again once
    // it has had a moment to take them, for as long as it goes on taking them. Keys an input
    // method keeps from the page must not hold the window for good, and the bound on the whole
    // close still holds.
    const auto now = std::chrono::steady_clock::now();
    if (close && keys_seen && *keys_seen < w->keys_sent) {
        // Waited for while the page keeps taking them.
        if (!w->keys_wait_until || *keys_seen > w->keys_seen_last)
            w->keys_wait_until = now + kKeysStall;
        w->keys_seen_last = *keys_seen;
        if (now < *w->keys_wait_until) {
            if (w->keys_timer != 0) g_source_remove(w->keys_timer);
            w->keys_timer = g_timeout_add_full(
                G_PRIORITY_DEFAULT, kKeysAskAgainMs,
                [](gpointer data) -> gboolean {
                    const auto* again = static_cast<CloseAsk*>(data);
                    if (auto core = again->core.lock()) {
                        WindowRec* rec = core->find(again->label);
                        if (rec != nullptr && rec->close_asked == again->number) {
                            rec->keys_timer = 0;  // this source ends by returning
                            core->ask_page_close(*rec);
                        }
                    }
                    return G_SOURCE_REMOVE;
                },
                new CloseAsk{weak_from_this(), w->label, w->close_asked},
                [](gpointer data) { delete static_cast<CloseAsk*>(data); });
            return;
        }
    }
    end_close(label, ask, close);
}

void AppCore::resume_close(WindowRec& w) {
    if (w.close_asked != 0 && w.close_call != nullptr) bound_close_ask(w, kCloseWaitMs);
}

void AppCore::hurry_close(WindowRec& w) {
    if (w.close_asked == 0) return;
    if (w.close_call != nullptr) g_cancellable_cancel(w.close_call);
    g_clear_object(&w.close_call);
    bound_close_ask(w, 0);
}

void drop_close_ask(WindowRec& w) {
    if (w.close_timer != 0) g_source_remove(w.close_timer);
    w.close_timer = 0;
    if (w.keys_timer != 0) g_source_remove(w.keys_timer);
    w.keys_timer = 0;
    w.keys_wait_until.reset();
    w.keys_seen_last = 0;
    if (w.close_call != nullptr) g_cancellable_cancel(w.close_call);
    g_clear_object(&w.close_call);
    w.close_asked = 0;
    w.close_forced = false;
}

void AppCore::end_close(const std::string& label, uint64_t ask, bool close) {
    WindowRec* w = find(label);
    if (w == nullptr || w->close_asked != ask) return;
    const bool forced = w->close_forced;
    drop_close_ask(*w);
    if (ending) {
        // The program ends once every page has answered. The windows then go as a close makes
        // them go, before anything else of the end, so each page is closed while the program
        // still runs, as it is when its own close button ends the program; the "destroy" handler
        // ends the loop after the last one.
        const bool waiting = std::any_of(windows.begin(), windows.end(),
                                         [](const auto& r) { return r->close_asked != 0; });
        if (waiting) return;
        std::vector<GtkWidget*> all;
        for (auto& r : windows) all.push_back(r->window);
        for (GtkWidget* win : all) gtk_widget_destroy(win);
        if (windows.empty()) quit_loop();
        return;
    }
    // The "destroy" handler drops the record and ends the loop after the last window.
    if (close || forced) gtk_widget_destroy(w->window);
}

void AppCore::end_program() {
    ending = true;
    for (auto& w : windows) drop_page_waits(*w);
    if (windows.empty()) {
        quit_loop();
        return;
    }
    std::vector<WindowRec*> all;
    for (auto& w : windows) all.push_back(w.get());
    for (WindowRec* w : all) ask_close(*w, true);
}

}  // namespace kestrova::platform::shell
