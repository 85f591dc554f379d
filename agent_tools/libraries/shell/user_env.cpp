/*
 * Finds the PATH for tool children by running the user's login shell and picking the answer out of
 * whatever else that shell prints. child_path calls login_path, which calls probe; the first two
 * keep their results in function-local statics, so a failure is kept as firmly as a success and no
 * later call tries again. Failures come back as nullopt, and only a timeout or a list without an
 * existing folder is logged too. The cache functions deal with a file alone and share no state
 * with the probe.
 */
#include "agent_tools/libraries/shell/user_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "agent_tools/libraries/shell/runner.h"
#include "platform/env.h"
#include "platform/os.h"
#include "platform/text.h"

namespace kestrova::tools::shell {
namespace {

namespace fs = std::filesystem;

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}
std::function<void(const LogEvent&)>& sink() {
    static std::function<void(const LogEvent&)> s;
    return s;
}

void log(LogLevel level, std::string message, const std::string& shell,
         std::optional<std::size_t> entries = std::nullopt) {
    std::lock_guard lock(sink_mutex());
    // The sink runs with the mutex held, so set_log_sink waits for a running call before it swaps.
    // A sink must not call set_log_sink itself, since std::mutex is not recursive.
    if (sink()) sink()(LogEvent{level, std::move(message), shell, entries});
}

bool is_dir(std::string_view p) {
    struct stat st;
    return ::stat(std::string(p).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives at least one piece: "" gives one empty piece and "a::b" gives three. The pieces are views
// into `s`, whose text must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t end = s.find(sep, pos);
        if (end == std::string_view::npos) {
            out.push_back(s.substr(pos));
            return out;
        }
        out.push_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
}

bool any_existing_dir(std::string_view list) {
    for (auto e : split(list, ':'))
        if (!e.empty() && is_dir(e)) return true;
    return false;
}

// The value after the marker on the last marker line of the shell's output.
std::optional<std::string> answer_line(std::string_view out) {
    auto lines = split(out, '\n');
    // Searched from the end, since start-up files may print such a line too. The last one wins
    // even with nothing after it; probe turns that empty string into nullopt.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view line = *it;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = platform::text::trim_unicode(line);
        if (line.size() >= kMarker.size() && line.starts_with(kMarker))
            return std::string(platform::text::trim_unicode(line.substr(kMarker.size())));
    }
    return std::nullopt;
}

// Read under the program's environment lock: the probe runs on a thread of its own while start-up
// may still be changing variables.
std::optional<std::string> env_text(const char* name) {
    auto v = platform::os::get(name);
    if (!v || !platform::text::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

}  // namespace

void set_log_sink(std::function<void(const LogEvent&)> s) {
    std::lock_guard lock(sink_mutex());
    sink() = std::move(s);
}

// Entries are kept whether or not they exist, as long as one of `first` does. Of equal paths the
// first spelling stays: "/usr//bin" with "/usr/bin/:/bin" gives "/usr//bin:/bin".
std::optional<std::string> merge_path(std::string_view first, std::string_view second) {
    if (!any_existing_dir(first)) return std::nullopt;
    std::vector<std::string_view> taken;
    for (std::string_view list : {first, second}) {
        for (auto e : split(list, ':')) {
            if (e.empty()) continue;
            bool seen = false;
            for (auto t : taken) seen = seen || platform::os::same_path(t, e);
            if (!seen) taken.push_back(e);
        }
    }
    std::string out;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        if (i > 0) out += ':';
        out += taken[i];
    }
    return out;
}

std::optional<std::string> probe(const ProbeSettings& settings) {
    if (!settings.shell || !platform::text::is_valid_utf8(*settings.shell) ||
        platform::text::trim_unicode(*settings.shell).empty())
        return std::nullopt;
    const std::string& shell = *settings.shell;
    // Marker and PATH are arguments of printf, not part of its format, so a % in the PATH prints
    // as itself; the double quotes keep a PATH with blanks in one piece.
    std::string script = fmt::format("printf '%s%s\\n' '{}' \"$PATH\"", kMarker);
    fs::path cwd = "/";
    if (settings.home && is_dir(*settings.home)) cwd = *settings.home;

    auto run = run_inner(shell, {"-lic", script}, cwd, settings.timeout, kProbeCap,
                         std::string(kProbeStartPath));
    if (!run) return std::nullopt;
    if (run->timed_out) {
        log(LogLevel::Warn, "login-shell PATH probe timed out; inheriting PATH", shell);
        return std::nullopt;
    }
    auto value = answer_line(run->stdout_text);
    if (!value || value->empty()) return std::nullopt;
    if (!any_existing_dir(*value)) {
        log(LogLevel::Warn, "login-shell PATH probe returned no usable entries", shell);
        return std::nullopt;
    }
    log(LogLevel::Info, "recovered user PATH from login shell", shell, split(*value, ':').size());
    return value;
}

std::optional<std::string> login_path() {
    // A function-local static: concurrent first callers wait for the one probe.
    static const std::optional<std::string> value = [] {
        ProbeSettings s;
        s.shell = env_text("SHELL");
        s.home = platform::os::get("HOME");
        return probe(s);
    }();
    return value;
}

std::optional<std::string> child_path() {
    static const std::optional<std::string> value = []() -> std::optional<std::string> {
        // Read before login_path, which may wait for the whole probe, so the result carries the
        // PATH as it was when the first call began.
        std::string own = env_text("PATH").value_or("");
        auto login = login_path();
        if (!login) return std::nullopt;
        return merge_path(*login, own);
    }();
    return value;
}

std::optional<fs::path> cache_file() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / "kestrova" / "login-path";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0')
        return fs::path(home) / ".cache" / "kestrova" / "login-path";
    return std::nullopt;
}

std::optional<std::string> read_cache(const fs::path& file) {
    auto text = platform::os::read_all(file);
    if (!text || !platform::text::is_valid_utf8(*text)) return std::nullopt;
    return std::string(platform::text::trim_unicode(*text));
}

int write_cache(const fs::path& file, std::string_view value) {
    // `ec` is not read: if the folder is still missing, mkostemp fails and its errno reaches the
    // caller.
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // "login-path" gives ".login-path.XXXXXX"; mkostemp overwrites the X's in place, so `tmpl`
    // then holds the real name for unlink and rename.
    std::string tmpl = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return err;
    };
    if (auto wrote = platform::os::write_all(fd, value); !wrote) return fail(wrote.error());
    // mkostemp creates the file with mode 0600, hence the fchmod. The fsync comes before the
    // rename so that a crash does not leave the final name on data that never reached the disk.
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return fail(errno);
    // Not through `fail`, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return err;
    }
    if (::rename(tmpl.c_str(), file.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return err;
    }
    return 0;
}

}  // namespace kestrova::tools::shell
