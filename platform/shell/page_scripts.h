#pragma once

#include <string>

namespace kestrova_platform::shell {

// The shell's own scripts, run in the top frame of every page before the page's scripts.
// The bootstrap holds the transport (`window.__KESTROVA_IPC__`); it is always installed first.
const std::string& ipc_bootstrap_script();
// Defines the global object `window.__KESTROVA_SHELL__` with its namespaces and the drag regions.
const std::string& shell_api_script();
// Adds the updater's member to the global object when that exists.
const std::string& updater_api_script();

}  // namespace kestrova_platform::shell
