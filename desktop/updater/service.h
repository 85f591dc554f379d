#pragma once

// What update_check and update_install do, apart from the IPC: the AppImage test, the pending
// update, the progress events and the console lines.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/updater/install.h"
#include "desktop/updater/updater.h"

namespace kestrova::desktop::updater {

// What start-up records of its environment, after repairing it, for the AppImage test and the
// restart. Later changes of the environment change neither.
struct AppImageRecord {
    std::optional<std::string> appimage;  // APPIMAGE: the path of the running AppImage file
    std::optional<std::string> appdir;    // APPDIR
    std::vector<std::string> args;        // the command line, program name first

    static AppImageRecord from_environment(std::vector<std::string> args);
};

inline constexpr std::string_view kNotAppImage =
    "this copy is not an AppImage; its package manager updates it";
inline constexpr std::string_view kNothingPending = "No update is waiting — check for one first.";

// The refusal text when this copy is not an AppImage (APPIMAGE absent; an empty value counts as
// present).
std::optional<std::string> cannot_update(const AppImageRecord& record);

// The one slot of the update found by the last successful check. The lock is held only to read
// or write the slot.
class PendingUpdate {
  public:
    void replace(std::optional<AvailableUpdate> update);
    std::optional<AvailableUpdate> take();
    void put_back(AvailableUpdate update);
    bool holding() const;

  private:
    mutable std::mutex mu_;
    std::optional<AvailableUpdate> slot_;
};

// {"downloaded", "total"}: one event per full MiB more than the previous one, and one when a
// known total is reached.
class ProgressThrottle {
  public:
    static constexpr uint64_t kStep = 1048576;
    // The payload to emit after this chunk, if any.
    std::optional<nlohmann::ordered_json> on_chunk(size_t chunk, std::optional<uint64_t> total);

  private:
    uint64_t downloaded_ = 0;
    uint64_t last_reported_ = 0;
};

// What the two commands reach of the application.
struct UpdaterHost {
    AppImageRecord record;
    std::function<std::expected<Updater, std::string>()> make_updater;
    // Sends "update-progress" to every window; failures are ignored.
    std::function<void(const nlohmann::ordered_json&)> emit_progress;
    std::function<void()> request_restart;
    // One line to standard error (without its line feed).
    std::function<void(const std::string&)> say;
    InstallOptions install;
};

// The restart's new start: the file at the recorded APPIMAGE path, with the recorded arguments
// after the program name, in a process group of its own and not waited for.
[[nodiscard]] std::expected<void, std::string> start_new_image(const AppImageRecord& record);

// UpdateInfo, or null when no newer release exists.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> update_check(
    const UpdaterHost& host, PendingUpdate& pending);
[[nodiscard]] std::expected<void, std::string> update_install(const UpdaterHost& host,
                                                              PendingUpdate& pending);

}  // namespace kestrova::desktop::updater
