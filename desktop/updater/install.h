#pragma once

// Putting a new AppImage in place of the running one. The running file is never left broken:
// the new image is written to a temporary file beside it, synced, given the old file's mode and
// renamed over it in one step; the old file is kept aside until the new one is in place.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_desktop_lib::updater {

// The first regular entry of a gzip-compressed tar archive whose name ends in ".AppImage":
// its contents, or nothing when the archive holds none. Links, devices and folders are passed
// over whatever their name; the entry's name serves only to recognise it and never names a file.
std::expected<std::optional<std::string>, std::string> appimage_from_targz(std::string_view bytes);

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
};

// The folders tried by default, in order.
std::vector<std::filesystem::path> default_aside_candidates(const std::filesystem::path& appimage);

// Installs the downloaded bytes (a bare AppImage, or a tar.gz holding one) at `appimage`.
std::expected<void, std::string> install_appimage(const std::filesystem::path& appimage,
                                                  std::string_view download,
                                                  const InstallOptions& options = {});

}  // namespace kestrova_desktop_lib::updater
