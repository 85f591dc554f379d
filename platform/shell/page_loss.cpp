// A page whose web process ends. The window would stay up with nothing drawn in it and no close
// button that works (the page draws its own), and a later start would be sent to it. Instead the
// page is loaded again, which brings back what it keeps; a page that keeps ending ends the program
// as any other ending does, so a later start opens a new window.
#include <cstdio>
#include <string>

#include "platform/shell/app_core.h"

namespace kestrova::platform::shell {
namespace {

using Clock = std::chrono::steady_clock;

// This many ends within kEndsWithin and the page is not loaded again.
constexpr std::size_t kEndsBeforeGivingUp = 3;
constexpr auto kEndsWithin = std::chrono::seconds(10);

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

void say(const std::string& line) {
    const std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void drop_page_waits(WindowRec& w) {
    auto waits = std::move(w.on_page_back);
    w.on_page_back.clear();
    for (auto& done : waits) done(false);
}

void AppCore::page_ended(WindowRec& w, WebKitWebProcessTerminationReason reason) {
    const auto now = Clock::now();
    std::erase_if(w.page_ends, [now](Clock::time_point t) { return now - t > kEndsWithin; });
    w.page_ends.push_back(now);
    w.page_lost = true;
    // A close the page was asked about goes ahead without the answer it can no longer give.
    if (w.close_asked != 0) {
        hurry_close(w);
        return;
    }
    if (ending || quit) return;
    if (w.page_ends.size() >= kEndsBeforeGivingUp) {
        say("[window] the window's page ended " + std::to_string(w.page_ends.size()) +
            " times within " + std::to_string(kEndsWithin.count()) + " s (" + why(reason) +
            "), so " + ctx.product_name + " ends; start it again to open a new window");
        end_program();
        return;
    }
    say(std::string("[window] the window's page ended (") + why(reason) +
        "), so it is loaded again");
    // Loaded from the loop's next turn, outside the engine's own signal.
    w.reloading = true;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            const auto* target = static_cast<std::pair<std::weak_ptr<AppCore>, std::string>*>(data);
            auto core = target->first.lock();
            if (!core) return G_SOURCE_REMOVE;
            WindowRec* rec = core->find(target->second);
            if (rec == nullptr || !rec->reloading) return G_SOURCE_REMOVE;
            rec->reloading = false;
            if (core->ending || core->quit) return G_SOURCE_REMOVE;
            webkit_web_view_load_uri(rec->view, rec->uri.c_str());
            return G_SOURCE_REMOVE;
        },
        new std::pair<std::weak_ptr<AppCore>, std::string>(weak_from_this(), w.label),
        [](gpointer data) {
            delete static_cast<std::pair<std::weak_ptr<AppCore>, std::string>*>(data);
        });
}

void AppCore::page_loaded(WindowRec& w) {
    if (!w.page_lost || w.reloading) return;
    w.page_lost = false;
    auto waits = std::move(w.on_page_back);
    w.on_page_back.clear();
    for (auto& done : waits) done(true);
}

}  // namespace kestrova::platform::shell
