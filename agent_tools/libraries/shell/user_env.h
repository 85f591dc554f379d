#pragma once

// The user's login-shell PATH. A program started from a desktop menu gets a bare PATH; the
// directories that the user's shell start-up files add (version managers, ~/.local/bin, …)
// are missing from it. We ask the login shell once per process and put its entries in front
// of our own PATH for every tool child.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::tools::shell {

// Printed by the probe's shell in front of its PATH.
inline constexpr std::string_view kMarker = "__KESTROVA_PATH__=";
// The PATH the login shell starts with; its start-up files build the user's PATH from it.
inline constexpr std::string_view kProbeStartPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr std::chrono::milliseconds kProbeTimeout{20000};
inline constexpr std::size_t kProbeCap = 65536;

// The login shell's PATH, asked for on first use (callers meanwhile wait for that one
// probe); absent when the probe failed. Fixed for the life of the process.
std::optional<std::string> login_path();

// The PATH of every tool child: the login-shell entries first, then the program's own PATH
// entries not already present. Computed once; absent when the login PATH is unknown (the
// child then inherits the program's own PATH).
std::optional<std::string> child_path();

// The entries of `first`, then those of `second`, empty ones and repeats (compared as paths)
// left out. Absent when no entry of `first` is an existing folder.
std::optional<std::string> merge_path(std::string_view first, std::string_view second);

// One probe run; `login_path` runs it once with the program's SHELL and HOME.
struct ProbeSettings {
    std::optional<std::string> shell;  // the SHELL value, used as it stands
    std::optional<std::string> home;   // the working folder when it is a folder, else "/"
    std::chrono::milliseconds timeout = kProbeTimeout;
};
std::optional<std::string> probe(const ProbeSettings& settings);

// The probe reports through leveled events; the program installs no sink, tests may.
enum class LogLevel { Info, Warn };
struct LogEvent {
    LogLevel level;
    std::string message;
    std::string shell;
    std::optional<std::size_t> entries;  // for "recovered user PATH from login shell"
};
void set_log_sink(std::function<void(const LogEvent&)> sink);

// The login-PATH cache that each start reads before the probe of that start has run:
// `kestrova/login-path` in the user's cache folder (XDG_CACHE_HOME when absolute, else
// ~/.cache); absent with neither.
std::optional<std::filesystem::path> cache_file();
// The cached PATH, trimmed; absent when the file is missing, unreadable or not UTF-8.
std::optional<std::string> read_cache(const std::filesystem::path& file);
// Writes `value` (no line end) through a temporary file in the same folder and a rename, so
// a reader never sees a half-written cache. Makes the missing folders. 0 or the errno.
int write_cache(const std::filesystem::path& file, std::string_view value);

}  // namespace kestrova::tools::shell
