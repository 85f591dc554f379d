#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "desktop/server_output.h"
#include "platform/shell/app.h"

namespace kestrova::desktop {

// "window.__KESTROVA_API_BASE__ = 'http://localhost:{port}';" when the desktop server was spawned,
// else the empty text.
std::string initialization_script(std::optional<uint16_t> server_port);

// The settings of the window "main".
platform::shell::WindowOptions main_window_options(std::string init_script);

// What the microphone rule decides for one permission request of the page.
enum class PermissionDecision { NotHandled, Allow, Deny };
PermissionDecision decide_permission(bool is_user_media, bool audio, bool video);

// Turns on media streams in the window's web view and answers its permission requests: the
// microphone alone is granted, every other capture request refused, anything else left to the
// engine.
void allow_microphone(const platform::shell::AppHandle& app, std::string_view label = "main");

// The setup hook: the main window, the microphone rule, the file-chooser hook and the forwarders of
// the server's output. Pipe ends are consumed (closed on failure).
[[nodiscard]] std::expected<void, std::string> setup(const platform::shell::AppHandle& app,
                                                     std::string init_script,
                                                     std::optional<int> server_stdout,
                                                     std::optional<int> server_stderr);

// The same with the server's output already being read since the spawn: the held lines go to the
// page first, then every later one. Either reader may be absent.
[[nodiscard]] std::expected<void, std::string> setup(const platform::shell::AppHandle& app,
                                                     std::string init_script,
                                                     std::shared_ptr<OutputReader> server_stdout,
                                                     std::shared_ptr<OutputReader> server_stderr);

// Sends what `reader` reads to the UI as `server-log` events.
void forward_server_output(const platform::shell::AppHandle& app,
                           const std::shared_ptr<OutputReader>& reader);

// The thread that forwards one stream of the server's output to the UI as `server-log` events.
void forward_server_output(const platform::shell::AppHandle& app, int fd, std::string stream);

}  // namespace kestrova::desktop
