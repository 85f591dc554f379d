/*
 * Opens URLs and files by starting a desktop launcher program, and writes bytes that came as
 * base64 to a private temporary file before opening it. A URL passes from open_external through
 * launchers, which builds the candidate commands, to open_scrubbed, which starts one and reaps it
 * from a detached thread; the first that starts ends the search. open_file_bytes decodes, names
 * and writes the copy, then hands its path to the opener it was given. The shared state is the
 * cached WSL answer and the counter that keeps subfolder names apart.
 */
#include "desktop/handoffs/opener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agent_tools/libraries/shell/appimage_env.h"
#include "desktop/handoffs/private_files.h"
#include "platform/base64.h"
#include "platform/env.h"
#include "platform/os.h"
#include "platform/proc.h"
#include "platform/result.h"
#include "platform/text.h"
#include "platform/time.h"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;

// A file that cannot be read gives an empty string, the same as an empty file, so callers have no
// error to handle. The lambda takes unsigned char because tolower is undefined for negative char
// values.
std::string lower_file_text(const fs::path& p) {
    std::string s = platform::os::read_all(p).value_or(std::string());
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Process-wide and atomic, so two calls in the same millisecond, even on different threads, draw
// different numbers.
std::atomic<uint64_t> NEXT{0};

}  // namespace

bool is_wsl(const ProcPaths& paths) {
    std::string kernel = lower_file_text(paths.osrelease);
    // The version file counts only when osrelease gave nothing; a readable osrelease without the
    // word decides the answer alone.
    if (kernel.empty()) kernel = lower_file_text(paths.version);
    if (kernel.find("microsoft") == std::string::npos) return false;
    std::error_code ec;
    // An error here counts as no marker, and the cgroup text then decides.
    if (fs::exists(paths.dockerenv, ec)) return false;
    return lower_file_text(paths.cgroup).find("docker") == std::string::npos;
}

bool running_under_wsl() {
    static const bool wsl = is_wsl(ProcPaths{});
    return wsl;
}

std::string wslview_argument(std::string_view target, const std::optional<fs::path>& cwd) {
    const fs::path path(target);
    // A URL is not an absolute path, so it leaves here unchanged, as does a relative file name.
    if (!path.is_absolute() || !cwd) return std::string(target);
    // Computed from the text alone, without touching the disk: /etc/hosts seen from /home/u
    // becomes ../../etc/hosts.
    const fs::path rel = path.lexically_relative(*cwd);
    if (rel.empty()) return std::string(target);
    return rel.string();
}

std::string as_operand(std::string_view target) {
    if (!target.empty() && target.front() == '-') return "./" + std::string(target);
    return std::string(target);
}

std::vector<Launcher> launchers(std::string_view target, bool wsl,
                                const std::optional<fs::path>& cwd) {
    const std::string operand = as_operand(target);
    std::vector<Launcher> list;
    // The dash check runs on the shortened path, because making it relative can bring a dash to
    // the front: /home/u/-x seen from /home/u becomes -x, and then ./-x.
    if (wsl) list.push_back({"wslview", {as_operand(wslview_argument(target, cwd))}});
    list.push_back({"xdg-open", {operand}});
    list.push_back({"gio", {"open", operand}});
    list.push_back({"gnome-open", {operand}});
    list.push_back({"kde-open", {operand}});
    return list;
}

std::expected<void, std::string> open_scrubbed(const Launcher& launcher) {
    platform::proc::Command cmd(launcher.program);
    cmd.args(launcher.args);
    tools::shell::scrub(cmd);
    cmd.set_stdin(platform::proc::Stdio::null())
        .set_stdout(platform::proc::Stdio::null())
        .set_stderr(platform::proc::Stdio::null())
        .new_process_group(true);
    auto started = platform::proc::spawn(cmd);
    if (!started) return std::unexpected(started.error().describe(cmd));
    // Shared so that this scope still holds the child when the thread cannot be created and the
    // lambda's copy is destroyed.
    auto child = std::make_shared<platform::proc::Child>(std::move(*started));
    try {
        std::thread([child] { (void)child->wait(); }).detach();
    } catch (const std::system_error&) {
        // No thread to wait with: the launcher keeps running, and is reaped with the program.
        (void)child->release();
    }
    return {};
}

std::expected<void, std::string> open_external(std::string_view url, bool wsl) {
    // Program arguments are C strings, so a NUL would cut the URL short.
    if (url.find('\0') != std::string_view::npos) {
        return std::unexpected("the URL to open holds a NUL byte");
    }
    std::optional<fs::path> cwd;
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (!ec) cwd = std::move(here);
    std::string last = "no launcher to open the URL with";
    for (const auto& launcher : launchers(url, wsl, cwd)) {
        auto started = open_scrubbed(launcher);
        // The exit status is not looked at, so a launcher that starts and then fails does not lead
        // to the next one.
        if (started) return {};
        last = std::move(started.error());
    }
    return std::unexpected(last);
}

std::expected<void, std::string> open_external(std::string_view url) {
    return open_external(url, running_under_wsl());
}

// The reserved names are tested last, after the folder part and the white space are gone, so that
// "a/.." and " .. " both become "file" instead of naming a folder.
std::string copy_name(std::string_view name) {
    std::string clean;
    clean.reserve(name.size());
    for (char c : name) {
        if (c != '\0') clean.push_back(c);
    }
    const size_t cut = clean.find_last_of("/\\");
    std::string_view base = clean;
    if (cut != std::string::npos) base.remove_prefix(cut + 1);
    base = platform::text::trim_unicode(base);
    if (base.empty() || base == "." || base == "..") return "file";
    return std::string(base);
}

fs::path temp_folder() {
    if (auto tmp = platform::os::get("TMPDIR"); tmp && !tmp->empty()) return *tmp;
    return "/tmp";
}

std::expected<std::string, std::string> open_file_bytes(
    std::string_view name, std::string_view base64, const fs::path& temp,
    const std::function<std::expected<void, std::string>(std::string_view)>& open) {
    // Decoding comes first so that bad input leaves nothing on disk.
    auto bytes = platform::base64::decode(base64);
    if (!bytes) return std::unexpected(fmt::format("not base64: {}", bytes.error()));
    const std::string file = copy_name(name);
    const fs::path root = temp / "kestrova-open";
    auto folder = private_folder(root);
    if (!folder) {
        return std::unexpected(fmt::format("cannot make {}: {}", root.string(), folder.error()));
    }
    // A clock set before 1970 would give a negative number; zero keeps the name in the form
    // digits-digits.
    const auto millis = std::max<int64_t>(0, platform::time::unix_millis());
    // The subfolder is new for every call; another process's folder of the same name (possible
    // only across processes) moves this call to the next number.
    std::string sub;
    for (;;) {
        sub = fmt::format("{}-{}", millis, NEXT.fetch_add(1));
        // Made relative to the open folder's descriptor, not its path, so replacing the path in
        // the meantime cannot redirect the write.
        if (::mkdirat(folder->get(), sub.c_str(), 0700) == 0) break;
        if (errno != EEXIST) {
            return std::unexpected(fmt::format("cannot make {}: {}", (root / sub).string(),
                                               platform::os::error_text(errno)));
        }
    }
    const fs::path path = root / sub / file;
    platform::proc::UniqueFd dir(
        ::openat(folder->get(), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        return std::unexpected(fmt::format("cannot make {}: {}", (root / sub).string(),
                                           platform::os::error_text(errno)));
    }
    if (auto written = create_exclusive(dir.get(), file, *bytes, 0600); !written) {
        return std::unexpected(fmt::format("cannot write {}: {}", path.string(),
                                           platform::os::error_text(written.error())));
    }
    const std::string text = platform::text::lossy(path.string());
    // The copy is not removed here, because the launcher may read it after this call has returned.
    KESTROVA_TRY(open(text));
    return text;
}

std::expected<std::string, std::string> open_file_bytes(std::string_view name,
                                                        std::string_view base64) {
    return open_file_bytes(name, base64, temp_folder(),
                           [](std::string_view target) { return open_external(target); });
}

}  // namespace kestrova::desktop
