/*
 * Lists what the page of the main window may call and turns that list, on the first authority()
 * call, into one table shared by the whole process.
 */
#include "desktop/permissions.h"

#include <cstdio>
#include <cstdlib>

namespace kestrova::desktop {

platform::shell::Capability main_capability() {
    // Each name here must resolve in the stock catalogue, and the counts in permissions_test.cpp
    // follow this list.
    return {{"main"},
            {},
            true,
            {"core:default", "core:window:allow-close", "core:window:allow-minimize",
             "core:window:allow-maximize", "core:window:allow-toggle-maximize",
             "core:window:allow-start-dragging", "core:window:allow-start-resize-dragging",
             "core:window:allow-set-fullscreen", "core:window:allow-is-fullscreen",
             "core:window:allow-is-maximized"}};
}

const platform::shell::Authority& authority() {
    // A local static is initialised once, even with several threads calling, so later calls skip
    // the resolving.
    static const platform::shell::Authority a = [] {
        platform::shell::Authority out{platform::shell::stock_catalogue(), {}, {}, false};
        if (auto err = platform::shell::resolve_capability(main_capability(), out)) {
            // The capability is fixed at build time; a name that does not resolve is a programming
            // error.
            std::fprintf(stderr, "[permissions] %s\n", err->c_str());
            std::abort();
        }
        return out;
    }();
    return a;
}

}  // namespace kestrova::desktop
