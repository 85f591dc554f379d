#pragma once

// Putting a new AppImage in place of the running one. The running file is never left broken:
// the new image is written to a temporary file beside it, synced, given the old file's mode and
// renamed over it in one step; the old file is kept aside until the new one is in place.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::desktop::updater {

// The most an update archive may inflate to (the whole stream, not only its image).
inline constexpr uint64_t kMaxInflated = uint64_t{2} << 30;

// "the update archive inflates to more than 2 GiB"
std::string inflated_too_large_text(uint64_t max);

// Writes the first regular entry of a gzip-compressed tar archive whose name ends in ".AppImage"
// to `out_fd` as it is inflated; true when there was one. Links, devices and folders are passed
// over whatever their name; the entry's name serves only to recognise it and never names a file.
// Nothing of the archive is held whole: an archive that inflates past `max_inflated` (or names
// an entry larger than that) fails with inflated_too_large_text as soon as that shows.
[[nodiscard]] std::expected<bool, std::string> inflate_appimage(
    std::string_view gz, int out_fd, uint64_t max_inflated = kMaxInflated);

// True when the bytes begin with the gzip magic bytes 1F 8B.
bool is_gzip(std::string_view bytes);

// The steps of an installation, in order, for fault injection in tests.
enum class InstallStep {
    TempWritten,  // the new image is in the temporary file beside the AppImage
    TempSynced,   // ... synced and given the old mode
    MovedAside,   // the old file is also at <temporary folder>/current_app.AppImage
    Replaced,     // the new image is at the AppImage's path
    Done,         // the copy kept aside is removed
};

struct InstallOptions {
    // Where the folder for the copy kept aside is made: the first of these on the AppImage's
    // file system. Empty: the system's temporary folder, the user's cache folder, the AppImage's
    // own folder.
    std::vector<std::filesystem::path> aside_candidates;
    // Called after each step.
    std::function<void(InstallStep)> hook;
    // What an archive may inflate to; tests make it small.
    uint64_t max_inflated = kMaxInflated;
};

// The folders tried by default, in order.
std::vector<std::filesystem::path> default_aside_candidates(const std::filesystem::path& appimage);

// Removes what an install ended by a crash or a kill left behind: temporary images beside the
// AppImage (".<name>.update-XXXXXX") and the folders kept aside ("kestrova-update-XXXXXX", with
// the copy inside) in the aside folders. Only what is older than `min_age` and owned by this
// user goes: a young one may belong to an install running now, a foreign one is not ours. Links
// are never followed. Gives the paths removed.
std::vector<std::filesystem::path> remove_update_leftovers(
    const std::filesystem::path& appimage,
    const std::vector<std::filesystem::path>& aside_candidates,
    std::chrono::seconds min_age = std::chrono::hours(1));

// Installs the downloaded bytes (a bare AppImage, or a tar.gz holding one) at `appimage`.
[[nodiscard]] std::expected<void, std::string> install_appimage(
    const std::filesystem::path& appimage, std::string_view download,
    const InstallOptions& options = {});

}  // namespace kestrova::desktop::updater
