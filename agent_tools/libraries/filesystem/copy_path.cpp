#include "agent_tools/libraries/filesystem/copy_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent_tools/libraries/filesystem/fs_util.h"
#include "agent_tools/libraries/filesystem/placement.h"
#include "core/path.h"

namespace kestrova_agent_tools::libraries::filesystem::copy_path {

namespace fs = std::filesystem;
using executor::context::display;

namespace {

std::error_code errno_code(int err) {
    return {err, std::generic_category()};
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::error_code copy_file(const fs::path& from, const fs::path& to, mode_t mode) {
    Fd in;
    in.fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (in.fd < 0) return errno_code(errno);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return errno_code(errno);
    if (!S_ISREG(st.st_mode)) return errno_code(EINVAL);
    Fd out;
    out.fd =
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666);
    if (out.fd < 0) return errno_code(errno);
    // The kernel copies without a round trip through user space where it can.
    bool fallback = false;
    for (;;) {
        ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, 1 << 30, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
                fallback = true;
                break;
            }
            return errno_code(errno);
        }
    }
    if (fallback) {
        char buf[1 << 16];
        for (;;) {
            ssize_t n = ::read(in.fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno_code(errno);
            }
            if (n == 0) break;
            if (int err = util::write_all(out.fd, std::string_view(buf, static_cast<size_t>(n)))) {
                return errno_code(err);
            }
        }
    }
    if (::fchmod(out.fd, mode & 07777) != 0) return errno_code(errno);
    int rc = ::close(out.fd);
    out.fd = -1;
    if (rc != 0 && errno != EINTR) return errno_code(errno);
    return {};
}

}  // namespace

std::error_code copy_recursive(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno_code(errno);
    if (S_ISDIR(st.st_mode)) {
        // List first: a copy made inside its own source is never walked.
        std::vector<std::string> names;
        {
            DIR* dir = ::opendir(from.c_str());
            if (!dir) return errno_code(errno);
            errno = 0;
            while (dirent* e = ::readdir(dir)) {
                std::string_view name = e->d_name;
                if (name != "." && name != "..") names.emplace_back(name);
                errno = 0;
            }
            int err = errno;
            ::closedir(dir);
            if (err) return errno_code(err);
        }
        if (auto ec = util::create_dir_all(to)) return ec;
        struct stat made {};
        if (::lstat(to.c_str(), &made) != 0) return errno_code(errno);
        if (!S_ISDIR(made.st_mode)) return errno_code(ENOTDIR);
        for (const auto& name : names) {
            if (auto ec = copy_recursive(from / name, to / name)) return ec;
        }
        return {};
    }
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        fs::path text = fs::read_symlink(from, ec);
        if (ec) return ec;
        if (::symlink(text.c_str(), to.c_str()) != 0) return errno_code(errno);
        return {};
    }
    if (!S_ISREG(st.st_mode)) return errno_code(EINVAL);
    return copy_file(from, to, st.st_mode);
}

ToolMetadata CopyPathTool::metadata() const {
    return {
        "copy_path",
        "Copy files and directories. If `destination` is an existing directory, each source is "
        "copied into it (keeping its basename). Otherwise (single source only), `destination` "
        "is the new path. Recursive for directories. New files are picked up by the watcher.",
        "filesystem",
        {
            {"sources", "Array of source paths (files or directories) to copy", "array",
             std::nullopt, true},
            {"destination",
             "Target path. Existing directory → sources are copied into it; otherwise target is "
             "the new path (single source only).",
             "string", std::nullopt, true},
            {"overwrite", "If true, replace target when it already exists", "boolean", Json(false),
             false},
        }};
}

ToolResult<Json> CopyPathTool::execute(Json params, const ExecutionContext& ctx) const {
    auto p = placement::read_params(params, "CopyParams");
    if (!p) return std::unexpected(p.error());
    auto dest = placement::resolve_destination(ctx, *p, "copying");
    if (!dest) return std::unexpected(dest.error());

    Json copied = Json::array();
    Json failed = Json::array();
    auto fail = [&](const std::string& path, const std::string& error) {
        failed.push_back(Json{{"path", path}, {"error", error}});
    };

    for (const auto& given : p->sources) {
        // A link at the source is copied as a link; links met inside a tree too.
        auto placed = placement::place_source(ctx, *dest, given);
        if (!placed) {
            fail(placed.error().path, placed.error().error);
            continue;
        }
        const auto& src = placed->source;
        const std::string& shown = placed->shown;
        const auto& target = placed->target;
        // Judged on real locations, so a link cannot hide that the target
        // lies inside the source.
        if (util::is_dir_follow(src.real)) {
            auto src_real = kestrova_core::path::real_location(src.path);
            auto target_real = kestrova_core::path::real_location(target.path);
            if (!src_real || !target_real || util::contains(*src_real, *target_real) ||
                util::contains(src.real, target.real)) {
                fail(shown, "cannot copy a directory into itself");
                continue;
            }
        }
        if (util::exists_follow(target.real)) {
            if (!p->overwrite) {
                fail(shown,
                     fmt::format("Target already exists: {} (use overwrite: true to replace)",
                                 display(target.path)));
                continue;
            }
            auto src_real = kestrova_core::path::real_location(src.path);
            if (util::contains(target.real, src.real) ||
                (src_real && util::contains(target.real, *src_real))) {
                fail(shown, "cannot overwrite a target that contains the source");
                continue;
            }
            // Copy beside the target first; the old target goes only once the
            // whole copy is in place.
            fs::path fresh = util::sibling_temp_name(target.real, "copy");
            std::error_code ec = copy_recursive(src.real, fresh);
            if (!ec) ec = util::replace_with(fresh, target.real);
            if (ec) {
                util::remove_tree(fresh);
                fail(shown, util::io_text(ec));
                continue;
            }
        } else {
            if (target.real.has_parent_path() && !util::exists_follow(target.real.parent_path())) {
                if (auto ec = util::create_dir_all(target.real.parent_path())) {
                    fail(shown, util::io_text(ec));
                    continue;
                }
            }
            if (auto ec = copy_recursive(src.real, target.real)) {
                fail(shown, util::io_text(ec));
                continue;
            }
        }
        copied.push_back(Json{{"from", shown}, {"to", display(target.path)}});
    }
    return Json{{"copied", std::move(copied)}, {"failed", std::move(failed)}};
}

}  // namespace kestrova_agent_tools::libraries::filesystem::copy_path
