#pragma once

// Opens links and files for the page through the desktop's launcher programs. The launchers are
// started in the background (scrubbed environment, null streams, a process group of their own)
// and never waited for on the caller's thread: success means that one of them started.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::desktop {

struct Launcher {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const Launcher&) const = default;
};

// Where the Windows Subsystem for Linux test reads the kernel's description and the container
// markers; tests point these into a folder of their own.
struct ProcPaths {
    std::filesystem::path osrelease = "/proc/sys/kernel/osrelease";
    std::filesystem::path version = "/proc/version";
    std::filesystem::path dockerenv = "/.dockerenv";
    std::filesystem::path cgroup = "/proc/self/cgroup";
};

// Whether the kernel says it is Microsoft's (osrelease, else version, in lower case) and the
// process is not inside a Docker container.
bool is_wsl(const ProcPaths& paths);
// The same for this process, computed once.
bool running_under_wsl();

// The argument for `wslview`: an absolute target as a path relative to `cwd` when one can be
// made, otherwise the target unchanged.
std::string wslview_argument(std::string_view target,
                             const std::optional<std::filesystem::path>& cwd);

// The target as launchers receive it: one that starts with "-" (which a launcher would read as
// an option) is named "./-…", the same relative path.
std::string as_operand(std::string_view target);

// The launchers to try, in order: wslview (under WSL only), xdg-open, gio open, gnome-open,
// kde-open.
std::vector<Launcher> launchers(std::string_view target, bool wsl,
                                const std::optional<std::filesystem::path>& cwd);

// Starts one launcher: scrubbed environment, null standard streams, a new process group, and a
// thread that reaps it when it ends. The start error's text on failure.
[[nodiscard]] std::expected<void, std::string> open_scrubbed(const Launcher& launcher);

// Tries each launcher until one starts; the last start error otherwise.
[[nodiscard]] std::expected<void, std::string> open_external(std::string_view url);
std::expected<void, std::string> open_external(std::string_view url, bool wsl);

// The name a copy is written under: the part after the last '/' or '\', NUL removed and white
// space trimmed; "", "." and ".." become "file".
std::string copy_name(std::string_view name);

// Writes the bytes to <temp>/kestrova-open/<millis>-<n>/<name> and opens that file; returns the
// file's path. The kestrova-open folder is private (0700, ours, not a link); each call's
// subfolder is new and the file is created exclusively.
[[nodiscard]] std::expected<std::string, std::string> open_file_bytes(std::string_view name,
                                                                      std::string_view base64);
// The same below `temp` (instead of TMPDIR or /tmp), opening through `open` (for tests).
[[nodiscard]] std::expected<std::string, std::string> open_file_bytes(
    std::string_view name, std::string_view base64, const std::filesystem::path& temp,
    const std::function<std::expected<void, std::string>(std::string_view)>& open);

// The system temporary folder: TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_folder();

}  // namespace kestrova::desktop
