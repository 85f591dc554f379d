#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/startup/say.h"
#include "platform/os/env.h"

// Start-up steps 3 and 4: the login shell's PATH for every child, and the SDK runner they use.
namespace kestrova_desktop_lib::child_env {

// <XDG_CACHE_HOME, when absolute, else $HOME/.cache>/kestrova/login-path; nothing without either.
std::optional<std::filesystem::path> login_path_cache_file(
    const kestrova_platform::os::env::Guard& env);

// Writes the cache through a fresh temporary file beside it and a rename, so a reader (another copy
// of the program starting at the same moment) sees the old content or the new one, never a part.
// Missing folders are made; every failure is ignored.
void write_login_path_cache(const std::filesystem::path& file, std::string_view value);

using LoginPathProbe = std::function<std::optional<std::string>()>;

// The refresher thread: asks `probe` for the login PATH and, when it gives one and there is a
// cache file, writes it there. An error when the thread cannot be started.
std::expected<std::thread, std::string> start_refresher(std::optional<std::filesystem::path> cache,
                                                        LoginPathProbe probe);

// Merges the cached login PATH (from the previous run) into PATH, then starts the refresher and
// leaves it running. An error only when the refresher cannot be started, which stops start-up.
std::expected<void, std::string> restore_login_path(LoginPathProbe probe);
std::expected<void, std::string> restore_login_path();

// True when `inherited` is an installed copy's runner (…/lib/Kestrova Rozoda/sdk-runner/runner.mjs)
// that is not our own runner.
bool left_by_another_app(std::string_view inherited, const std::optional<std::string>& own);

// Decides KESTROVA_SDK_RUNNER for this process and its children; `exe` is the running executable,
// nothing when it cannot be had.
void settle_sdk_runner(const std::optional<std::filesystem::path>& exe, const Say& say);
void settle_sdk_runner();

// The running executable as the system reports it.
std::optional<std::filesystem::path> current_exe();

}  // namespace kestrova_desktop_lib::child_env
