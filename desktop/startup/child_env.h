#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/startup/say.h"
#include "platform/env.h"

// Start-up steps 3 and 4: the login shell's PATH for every child, and the SDK runner they use.
namespace kestrova::desktop {

using LoginPathProbe = std::function<std::optional<std::string>()>;

// The refresher thread: asks `probe` for the login PATH and, when it gives one and there is a
// cache file, writes it there (through a temporary file and a rename, so another copy of the
// program starting at the same moment reads the old content or the new, never a part). An error
// when the thread cannot be started.
[[nodiscard]] std::expected<std::thread, std::string> start_refresher(
    std::optional<std::filesystem::path> cache, LoginPathProbe probe);

// Merges the cached login PATH (from the previous run) into PATH, then starts the refresher and
// leaves it running. An error only when the refresher cannot be started, which stops start-up.
[[nodiscard]] std::expected<void, std::string> restore_login_path(LoginPathProbe probe);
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

}  // namespace kestrova::desktop
