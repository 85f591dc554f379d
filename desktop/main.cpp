// Kestrova Rozoda: the desktop process. It builds the application context, opens the main window on
// the embedded UI and answers the page's commands until the window closes.
#include <cstdio>
#include <memory>

#include "desktop/commands.h"
#include "desktop/config.h"
#include "desktop/main_window.h"
#include "desktop/state.h"

int main() {
    using namespace kestrova_desktop_lib;
    auto context = run::inner(embedded_ui());
    if (!context) {
        std::fprintf(stderr, "error while running Kestrova Rozoda: %s\n", context.error().c_str());
        return 101;
    }
    // No desktop server is started by this build, so there is no local token and no server address.
    auto state = std::make_shared<ManagedState>();
    auto app = kestrova_platform::shell::App::build(
        context->shell_context(), commands::invoke_handler(state),
        [](const kestrova_platform::shell::AppHandle& handle) {
            return setup(handle, initialization_script(std::nullopt), std::nullopt, std::nullopt);
        });
    if (!app) {
        std::fprintf(stderr, "error while running Kestrova Rozoda: %s\n", app.error().c_str());
        return 101;
    }
    if (auto ran = app->run(); !ran) {
        std::fprintf(stderr, "error while running Kestrova Rozoda: %s\n", ran.error().c_str());
        return 101;
    }
    return 0;
}
