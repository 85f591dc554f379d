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

namespace kestrova_bench {

// Builds and starts the window into `app`; false when it cannot be built (no display). `first`
// sees every call before the program does and answers it by returning true; `on_shown` runs
// each time the window is mapped.
inline bool start_program_window(std::optional<kestrova_platform::shell::App>& app,
                                 std::shared_ptr<kestrova_desktop_lib::ManagedState> state,
                                 std::function<bool(kestrova_platform::shell::Invocation&)> first,
                                 std::function<void()> on_shown) {
    namespace shell = kestrova_platform::shell;
    auto ctx = kestrova_desktop_lib::run::inner(kestrova_desktop_lib::embedded_ui());
    if (!ctx) return false;
    auto program = kestrova_desktop_lib::commands::invoke_handler(std::move(state));
    auto built = shell::App::build(
        ctx->shell_context(),
        [first = std::move(first), program](shell::Invocation& inv) {
            if (first && first(inv)) return true;
            return program(inv);
        },
        [on_shown = std::move(on_shown)](const shell::AppHandle& h) {
            auto r = kestrova_desktop_lib::setup(
                h, kestrova_desktop_lib::initialization_script(std::nullopt), std::nullopt,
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

}  // namespace kestrova_bench
