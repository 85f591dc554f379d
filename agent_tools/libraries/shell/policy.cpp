/*
 * Decides whether a command name and a working folder are acceptable, and opens the folder for a
 * child. `open_cwd_under` first calls `resolve_cwd_under` for the verdict and the real path, then
 * `open_dir_beneath` walks to that path again from a handle on the root. The check yields clear
 * messages; the handle is what keeps a later swap of a folder from counting. Failures come back as
 * values, as text from the outer calls and as an errno from the walk.
 */
#include "agent_tools/libraries/shell/policy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "agent_tools/executor/context_handles.h"
#include "core/path.h"
#include "platform/os.h"
#include "platform/text.h"

namespace kestrova::tools::shell {
namespace {

namespace fs = std::filesystem;

// For messages only; file operations keep the path as it is.
std::string shown(const fs::path& p) {
    return platform::text::lossy(p.string());
}

// How many times a folder that was swapped for a link between the walk and the open is
// walked to again before the call gives up.
constexpr int kOpenAttempts = 3;

}  // namespace

// Looks at the text alone. Whether such a program exists is not asked here.
std::expected<void, std::string> validate_command_name(std::string_view name) {
    if (name.empty()) return std::unexpected("command must not be empty");
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
        return std::unexpected(
            fmt::format("command must be a bare executable name resolved through PATH (no path "
                        "separators): {}",
                        name));
    return {};
}

std::expected<fs::path, std::string> resolve_cwd_under(const fs::path& root,
                                                       const std::optional<std::string>& dir) {
    fs::path target = root;
    // An absolute folder stands on its own and is not joined to the root; the check below still
    // has to find it inside. With no folder given, the root itself is the target.
    if (dir) target = fs::path(*dir).is_absolute() ? fs::path(*dir) : root / *dir;
    // A path with NUL in it names nothing the system could open.
    if (dir && core::contains_nul(*dir))
        return std::unexpected(fmt::format("cwd does not exist: {}", shown(target)));

    std::error_code ec;
    // Both sides of the comparison must be real locations. With a root reached through a link, a
    // real target would not appear to lie below it.
    fs::path real_root = fs::canonical(root, ec);
    if (ec)
        return std::unexpected(fmt::format("canonicalize workspace root failed: {}",
                                           platform::os::error_text(ec.value())));
    auto real_target = core::real_location(target);
    if (!real_target)
        return std::unexpected(
            fmt::format("canonicalize cwd failed: {}", platform::os::error_text(ELOOP)));
    // Names the real location, not the text of the request: for a link inside the workspace that
    // points out, the message shows where it leads.
    auto escapes = [&](const fs::path& p) {
        return std::unexpected(
            fmt::format("cwd escapes workspace root: {} not under {}", shown(p), shown(real_root)));
    };
    // Must stay ahead of `stat`. A missing folder outside is then refused as outside, the same as
    // one that exists.
    if (!core::is_within(real_root, *real_target)) return escapes(*real_target);

    struct stat st;
    if (::stat(target.c_str(), &st) != 0)
        return std::unexpected(fmt::format("cwd does not exist: {}", shown(target)));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(fmt::format("cwd is not a directory: {}", shown(target)));
    fs::path canonical = fs::canonical(target, ec);
    if (ec)
        return std::unexpected(
            fmt::format("canonicalize cwd failed: {}", platform::os::error_text(ec.value())));
    // Checked again on the final answer: a link may have changed since.
    if (!core::is_within(real_root, canonical)) return escapes(canonical);
    return canonical;
}

std::expected<platform::proc::UniqueFd, int> open_dir_beneath(int root_fd,
                                                              const fs::path& real_root,
                                                              const fs::path& real) {
    auto rel = path_below(real, real_root);
    // A path that is not below the root is reported as EXDEV, the same code as a walk that led
    // out, so callers handle one case.
    if (!rel) return std::unexpected(EXDEV);
    for (int attempt = 0;; ++attempt) {
        // Walked anew on each attempt, since the parent handle and last name of the previous one
        // may be out of date.
        auto at = resolve_beneath(root_fd, real_root, *rel, core::LinkUse::Follow);
        if (!at) return std::unexpected(at.error());
        // The walk followed every link inside the root; a link met here appeared after it.
        int fd = ::openat(at->dir.get(), at->name.c_str(),
                          O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return platform::proc::UniqueFd(fd);
        // Saved at once, before another call can overwrite it.
        int err = errno;
        // ELOOP and ENOTDIR are what a link put in the folder's place gives, so they are worth
        // another walk. With three attempts, the one numbered 2 returns the error; other errors
        // return immediately.
        if ((err != ELOOP && err != ENOTDIR) || attempt + 1 >= kOpenAttempts)
            return std::unexpected(err);
    }
}

std::expected<WorkDir, std::string> open_cwd_under(const fs::path& root,
                                                   const std::optional<std::string>& dir) {
    auto checked = resolve_cwd_under(root, dir);
    if (!checked) return std::unexpected(checked.error());
    std::error_code ec;
    fs::path real_root = fs::canonical(root, ec);
    if (ec)
        return std::unexpected(fmt::format("canonicalize workspace root failed: {}",
                                           platform::os::error_text(ec.value())));
    // Needed only for the walk and closed on return. The folder's own handle does not depend on
    // it.
    platform::proc::UniqueFd root_fd(::open(real_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd)
        return std::unexpected(
            fmt::format("canonicalize workspace root failed: {}", platform::os::error_text(errno)));
    auto opened = open_dir_beneath(root_fd.get(), real_root, *checked);
    if (!opened) {
        // The folder changed since it was checked: a link to outside now stands on the way, or
        // the folder is gone.
        if (opened.error() == EXDEV || opened.error() == ELOOP || opened.error() == ENOTDIR)
            return std::unexpected(fmt::format("cwd escapes workspace root: {} not under {}",
                                               shown(*checked), shown(real_root)));
        // Any other errno, a refused permission included, is also told as a missing folder.
        return std::unexpected(fmt::format("cwd does not exist: {}", shown(*checked)));
    }
    return WorkDir{std::move(*checked), std::move(*opened)};
}

}  // namespace kestrova::tools::shell
