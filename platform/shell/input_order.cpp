// The order of what the user does in a window. The web engine hands a page its keys one at a
// time, each once the page has taken the one before, but clicks and wheel turns through queues
// of their own: on a busy page (the first seconds after a start, a loaded machine) a click made
// after typing reaches the page before the keys do, the field loses the focus, and the keys still
// on their way go nowhere. So a click, a wheel turn or a move of the pointer made while keys
// handed over are still on their way is held here, with everything made after it, until the page
// says it has taken those keys (its bridge tells each one it takes), and then handed over in the
// order it was made. A page that does not answer, or keys that never reach it (an input method
// keeps them), do not hold the input for good.
//
// A window whose page says when it shows what the user acts on drops the user's clicks, keys and
// wheel turns until then: made on the window's background or the page's skeleton, they would be
// carried out later on whatever the page then shows.
#include <algorithm>

#include "platform/shell/app_core.h"

namespace kestrova::platform::shell {
namespace {

// How often held input is looked at, besides whenever the page says it took a key.
constexpr guint kHeldLookMs = 50;
// How long held input waits for the page to take one more key before it goes anyway: a page
// that answers takes a key well within this even on a machine whose processors are all taken
// (the engine counts a page that does not answer for 3 s as not answering, and then the input
// goes at once), so only keys that never reach the page are waited for this long.
constexpr std::chrono::milliseconds kKeysStall{5000};

bool is_key(const GdkEvent* e) {
    return e->type == GDK_KEY_PRESS || e->type == GDK_KEY_RELEASE;
}

using KeyMark = std::tuple<GdkEventType, guint32, guint16>;

KeyMark mark(const GdkEventKey& e) {
    return {e.type, e.time, e.hardware_keycode};
}

// Whether the key event was handed over already: the engine hands a key the page left unhandled
// back to the toolkit, which delivers the same event to the view a second time.
bool passed_before(const WindowRec& w, const GdkEventKey& e) {
    return std::find(w.keys_passed.begin(), w.keys_passed.end(), mark(e)) != w.keys_passed.end();
}

// A key event handed to the page's engine; a press is counted, so the desktop can tell whether
// the page has taken every key it was given (here and before a close, window_close.cpp).
void pass_key(WindowRec& w, const GdkEventKey& e) {
    if (e.type == GDK_KEY_PRESS) ++w.keys_sent;
    w.keys_passed.push_back(mark(e));
    if (w.keys_passed.size() > 128) w.keys_passed.pop_front();
}

gboolean on_input(GtkWidget* view, GdkEvent* e, gpointer data) {
    auto* core = static_cast<AppCore*>(data);
    WindowRec* w = core->find(WEBKIT_WEB_VIEW(view));
    if (w == nullptr) return FALSE;
    return core->take_input(*w, e) ? FALSE : TRUE;
}

}  // namespace

void drop_held(WindowRec& w) {
    for (GdkEvent* e : w.held) gdk_event_free(e);
    w.held.clear();
    if (w.held_timer != 0) g_source_remove(w.held_timer);
    w.held_timer = 0;
}

void AppCore::watch_input(WindowRec& w) {
    for (const char* signal : {"key-press-event", "key-release-event", "button-press-event",
                               "button-release-event", "scroll-event", "motion-notify-event"})
        g_signal_connect(w.view, signal, G_CALLBACK(on_input), this);
}

bool AppCore::take_input(WindowRec& w, GdkEvent* e) {
    const bool key = is_key(e);
    if (w.replaying) {
        if (key) pass_key(w, e->key);
        return true;
    }
    if (key && passed_before(w, e->key)) return true;
    // The user acting on the page has the desktop check that it answers, also on a page that
    // shows nothing yet (one stuck loading).
    if (e->type == GDK_KEY_PRESS || e->type == GDK_BUTTON_PRESS) probe(w);
    if (w.input_once_shown && !w.page_shown) {
        // Nothing shown to act on yet; a move of the pointer only changes what it hovers.
        return e->type == GDK_MOTION_NOTIFY;
    }
    if (w.held.empty() && (key || w.keys_taken >= w.keys_sent || w.page_lost)) {
        if (key) pass_key(w, e->key);
        return true;
    }
    if (w.held.empty()) w.keys_moved_at = std::chrono::steady_clock::now();
    w.held.push_back(gdk_event_copy(e));
    if (w.held_timer == 0) {
        struct Target {
            std::weak_ptr<AppCore> core;
            std::string label;
        };
        w.held_timer = g_timeout_add_full(
            G_PRIORITY_DEFAULT, kHeldLookMs,
            [](gpointer data) -> gboolean {
                const auto* t = static_cast<Target*>(data);
                auto core = t->core.lock();
                WindowRec* rec = core ? core->find(t->label) : nullptr;
                if (rec == nullptr) return G_SOURCE_REMOVE;
                core->pass_held(*rec);
                if (!rec->held.empty()) return G_SOURCE_CONTINUE;
                rec->held_timer = 0;  // this source ends by returning
                return G_SOURCE_REMOVE;
            },
            new Target{weak_from_this(), w.label},
            [](gpointer data) { delete static_cast<Target*>(data); });
    }
    return false;
}

void AppCore::pass_held(WindowRec& w) {
    if (w.page_lost) {
        // The page it was made on has gone; the one loaded in its place shows nothing yet.
        for (GdkEvent* e : w.held) gdk_event_free(e);
        w.held.clear();
        return;
    }
    // A page that does not answer, or keys it has not taken for long, no longer hold the input.
    const bool waited_enough =
        !w.answering || std::chrono::steady_clock::now() - w.keys_moved_at >= kKeysStall;
    const std::string label = w.label;
    WindowRec* rec = &w;
    while (rec != nullptr && !rec->held.empty()) {
        GdkEvent* e = rec->held.front();
        if (!is_key(e) && rec->keys_taken < rec->keys_sent && !waited_enough) break;
        rec->held.pop_front();
        rec->replaying = true;
        gtk_widget_event(GTK_WIDGET(rec->view), e);
        gdk_event_free(e);
        // Handing it over may end the window.
        rec = find(label);
        if (rec != nullptr) rec->replaying = false;
    }
}

void AppCore::page_took_keys(WindowRec& w, uint64_t keys) {
    if (keys <= w.keys_taken) return;
    w.keys_taken = keys;
    w.keys_moved_at = std::chrono::steady_clock::now();
    pass_held(w);
}

void AppCore::page_shows(WindowRec& w) {
    w.page_shown = true;
}

void AppCore::page_begins(WindowRec& w) {
    w.keys_sent = 0;
    w.keys_taken = 0;
    w.keys_passed.clear();
    w.page_shown = false;
    for (GdkEvent* e : w.held) gdk_event_free(e);
    w.held.clear();
}

}  // namespace kestrova::platform::shell
