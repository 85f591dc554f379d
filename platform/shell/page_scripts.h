#pragma once

#include <string>
#include <string_view>

namespace kestrova::platform::shell {

// The script message handlers through which a page tells the desktop something at once, without
// waiting for a call of its own to be answered: the colour it is drawn on, the keys it has taken
// (the bootstrap tells each one), and that it shows what the user acts on.
inline constexpr const char* kBackgroundMessage = "kestrovaBackground";
inline constexpr const char* kKeysMessage = "kestrovaKeys";
inline constexpr const char* kShownMessage = "kestrovaShown";

// The shell's own scripts, run in the top frame of every page before the page's scripts.
// The bootstrap holds the transport and the guards a page sets for its window's close
// (`window.__KESTROVA_IPC__`); it is always installed first.
// `key` (hexadecimal digits) goes with every call; it is kept inside the bootstrap's closure,
// so neither the page's globals nor a frame can read it.
std::string ipc_bootstrap_script(std::string_view key);
// Defines the global object `window.__KESTROVA_SHELL__` with its namespaces and the drag regions.
const std::string& shell_api_script();
// Adds the updater's member to the global object when that exists.
const std::string& updater_api_script();
// Tells the shell, through the script message handler `handler`, the colour the page is drawn on
// whenever it changes (a theme switch), as the computed "rgb(r, g, b)" of its body.
std::string background_report_script(std::string_view handler);

}  // namespace kestrova::platform::shell
