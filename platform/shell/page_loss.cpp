// A page whose web process ends. The window would stay up with nothing drawn in it and no close
// button that works (the page draws its own), and a later start would be sent to it. Instead the
// page is loaded again, which brings back what it keeps; a page that keeps ending ends the program
// as any other ending does, so a later start opens a new window.
#include <cstdio>
#include <string>
#include <utility>

#include "platform/shell/app_core.h"

namespace kestrova::platform::shell {
namespace {

using Clock = std::chrono::steady_clock;

// A page that ends again before it has been shown again for kShownLongEnough is failing, not
// recovering; after this many such ends in a row it is not loaded again. The time counts from
// the page being shown, so a slow machine that takes long to load it is not mistaken for a page
// that stays up.
constexpr int kEndsBeforeGivingUp = 3;
constexpr auto kShownLongEnough = std::chrono::seconds(10);

const char* why(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "its web process crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "its web process went over its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "its web process was ended";
    }
    return "its web process ended";
}

// What the page loaded again is told of its predecessor's end, in the query of its address, so
// that once back it says so in the window: the user saw it go blank.
const char* told(WebKitWebProcessTerminationReason reason, bool chosen) {
    if (chosen) return "reload";
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crash";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "memory";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "ended";
    }
    return "ended";
}

void say(const std::string& line) {
    const std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

// Tells everything waiting for the page of `w` whether it is shown again; the list is taken out
// first, so that nothing a waiter does can change it while it is walked.
void tell_page_waits(WindowRec& w, bool back) {
    auto waits = std::move(w.on_page_back);
    w.on_page_back.clear();
    for (auto& done : waits) done(back);
}

}  // namespace

void drop_page_waits(WindowRec& w) {
    tell_page_waits(w, false);
}

void AppCore::page_ended(WindowRec& w, WebKitWebProcessTerminationReason reason) {
    // A process that ended does not hang any more.
    const auto choice = std::exchange(w.hang_choice, WindowRec::HangChoice::Undecided);
    drop_hang(w);
    w.answering = true;
    // Ended as the user chose to close: the window is going already.
    if (choice == WindowRec::HangChoice::Close) {
        w.page_lost = true;
        return;
    }
    const bool again = choice != WindowRec::HangChoice::Reload && w.page_ends > 0 &&
                       (w.page_lost || Clock::now() - w.page_back_at < kShownLongEnough);
    w.page_ends = again ? w.page_ends + 1 : 1;
    w.page_lost = true;
    // A close the page was asked about goes ahead without the answer it can no longer give.
    if (w.close_asked != 0) {
        hurry_close(w);
        return;
    }
    if (ending || quit) return;
    if (w.page_ends >= kEndsBeforeGivingUp) {
        say("[window] the window's page ended " + std::to_string(w.page_ends) +
            " times in a row, the last " + std::to_string(w.page_ends - 1) + " within " +
            std::to_string(kShownLongEnough.count()) + " s of being loaded again (" + why(reason) +
            "), so " + ctx.product_name + " ends; start it again to open a new window");
        end_program();
        return;
    }
    // The user's reload was said when it was chosen.
    if (choice != WindowRec::HangChoice::Reload) {
        say(std::string("[window] the window's page ended (") + why(reason) +
            "), so it is loaded again");
    }
    // Loaded from the loop's next turn, outside the engine's own signal.
    struct Reload {
        std::weak_ptr<AppCore> core;
        std::string label;
        std::string uri;
    };
    const char* joint = w.uri.find('?') == std::string::npos ? "?" : "&";
    w.reloading = true;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            const auto* target = static_cast<Reload*>(data);
            auto core = target->core.lock();
            if (!core) return G_SOURCE_REMOVE;
            WindowRec* rec = core->find(target->label);
            if (rec == nullptr || !rec->reloading) return G_SOURCE_REMOVE;
            rec->reloading = false;
            if (core->ending || core->quit) return G_SOURCE_REMOVE;
            webkit_web_view_load_uri(rec->view, target->uri.c_str());
            return G_SOURCE_REMOVE;
        },
        new Reload{
            weak_from_this(), w.label,
            w.uri + joint + "reloaded=" + told(reason, choice == WindowRec::HangChoice::Reload)},
        [](gpointer data) { delete static_cast<Reload*>(data); });
}

void AppCore::page_loaded(WindowRec& w) {
    if (!w.page_lost || w.reloading) return;
    w.page_lost = false;
    w.page_back_at = Clock::now();
    tell_page_waits(w, true);
}

}  // namespace kestrova::platform::shell
