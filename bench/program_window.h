#pragma once

// The program's own main window built in the benchmark's process, as the program builds it: the
// embedded UI, the program's commands and its window set-up. Header-only; needs a display.

#include <functional>
#include <memory>
#include <optional>

#include "desktop/commands.h"
#include "desktop/config.h"
#include "desktop/main_window.h"
#include "desktop/startup/run.h"

namespace kestrova::bench {

// Builds and starts the window into `app`; false when it cannot be built (no display). `first`
// sees every call before the program does and answers it by returning true; `on_shown` runs
// each time the window is mapped.
inline bool start_program_window(std::optional<platform::shell::App>& app,
                                 std::shared_ptr<desktop::ManagedState> state,
                                 std::function<bool(platform::shell::Invocation&)> first,
                                 std::function<void()> on_shown) {
    auto ctx = desktop::inner(desktop::embedded_ui());
    if (!ctx) return false;
    auto program = desktop::invoke_handler(std::move(state));
    auto built = platform::shell::App::build(
        ctx->shell_context(),
        [first = std::move(first), program](platform::shell::Invocation& inv) {
            if (first && first(inv)) return true;
            return program(inv);
        },
        [on_shown = std::move(on_shown)](const platform::shell::AppHandle& h) {
            auto r = desktop::setup(h, desktop::initialization_script(std::nullopt), std::nullopt,
                                    std::nullopt);
            if (r && on_shown) {
                g_signal_connect_data(
                    h.gtk_window("main"), "map-event",
                    G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) {
                        (*static_cast<std::function<void()>*>(d))();
                        return FALSE;
                    }),
                    new std::function<void()>(on_shown),
                    [](gpointer d, GClosure*) { delete static_cast<std::function<void()>*>(d); },
                    GConnectFlags{});
            }
            return r;
        });
    if (!built) return false;
    app.emplace(std::move(*built));
    app->start();
    return true;
}

}  // namespace kestrova::bench
