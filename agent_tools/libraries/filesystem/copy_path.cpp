#include "agent_tools/libraries/filesystem/copy_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "agent_tools/executor/context_handles.h"
#include "agent_tools/libraries/filesystem/fs_util.h"
#include "agent_tools/libraries/filesystem/placement.h"
#include "agent_tools/libraries/filesystem/tools.h"
#include "core/path.h"
#include "platform/os.h"
#include "platform/result.h"

namespace kestrova::tools::files {

namespace {

std::error_code errno_code(int err) {
    return {err, std::generic_category()};
}

// Whether copy_file_range cannot copy between these two files at all, so that reading and
// writing must do it.
bool no_kernel_copy(int err) {
    return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL;
}

// Copies the bytes [at, at + len) of `in` to the same place in `out`. The kernel copies without
// a round trip through user space where it can; once it cannot, `plain` is set and the rest (of
// this range and the next ones) is read and written. A source that ends early ends the copy
// there. An errno, or 0.
int copy_range(int in, int out, off_t at, off_t len, bool& plain) {
    off_t done = 0;
    while (!plain && done < len) {
        loff_t from = at + done, to = at + done;
        const ssize_t n =
            ::copy_file_range(in, &from, out, &to, static_cast<size_t>(len - done), 0);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!no_kernel_copy(errno)) return errno;
            plain = true;
            break;
        }
        done += n;
    }
    char buf[1 << 16];
    while (done < len) {
        const auto want = static_cast<size_t>(std::min<off_t>(len - done, sizeof buf));
        const ssize_t n = ::pread(in, buf, want, at + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        for (ssize_t put = 0; put < n;) {
            const ssize_t w =
                ::pwrite(out, buf + put, static_cast<size_t>(n - put), at + done + put);
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            put += w;
        }
        done += n;
    }
    return 0;
}

// Copies the file as the file system lays it out: only the ranges that hold data are copied,
// each to its own offset, so a hole stays a hole (a sparse file of many GiB is not written out
// dense), and the copy is then given the source's size, which a hole at the end leaves unset.
// Copied up to the size the source had when the copy began. EINVAL when the file system cannot
// tell data from holes; an errno, or 0.
int copy_data_ranges(int in, int out, off_t size) {
    bool plain = false;
    off_t pos = 0;
    while (pos < size) {
        const off_t data = ::lseek(in, pos, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // nothing but a hole from here to the end
            return errno;
        }
        if (data >= size) break;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) return errno;
        hole = std::min(hole, size);
        if (int err = copy_range(in, out, data, hole - data, plain)) return err;
        pos = hole;
    }
    return ::ftruncate(out, size) == 0 ? 0 : errno;
}

// Copies the whole file as a stream of bytes, for a file system that cannot tell data from
// holes. An errno, or 0.
int copy_stream(int in, int out) {
    bool fallback = false;
    for (;;) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (no_kernel_copy(errno)) {
                fallback = true;
                break;
            }
            return errno;
        }
    }
    if (fallback) {
        char buf[1 << 16];
        for (;;) {
            ssize_t n = ::read(in, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (n == 0) break;
            auto wrote =
                platform::os::write_all(out, std::string_view(buf, static_cast<size_t>(n)));
            if (!wrote) return wrote.error();
        }
    }
    return 0;
}

std::error_code copy_file_at(int from_dir, const std::string& from, int to_dir,
                             const std::string& to, mode_t mode) {
    platform::proc::UniqueFd in(::openat(
        from_dir, from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!in) return errno_code(errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return errno_code(errno);
    if (!S_ISREG(st.st_mode)) return errno_code(EINVAL);
    platform::proc::UniqueFd out(::openat(
        to_dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (!out) return errno_code(errno);
    // A file system without SEEK_DATA answers EINVAL (or, for some, EOPNOTSUPP) before anything
    // is written: the file is then copied as one stream.
    int err = copy_data_ranges(in.get(), out.get(), st.st_size);
    if (err == EINVAL || err == EOPNOTSUPP) {
        if (::ftruncate(out.get(), 0) != 0 || ::lseek(in.get(), 0, SEEK_SET) != 0) {
            return errno_code(errno);
        }
        err = copy_stream(in.get(), out.get());
    }
    if (err) return errno_code(err);
    if (::fchmod(out.get(), mode & 07777) != 0) return errno_code(errno);
    if (int closed = out.close()) return errno_code(closed);
    return {};
}

}  // namespace

std::error_code copy_recursive_at(int from_dir, const std::string& from, int to_dir,
                                  const std::string& to) {
    struct stat st {};
    if (::fstatat(from_dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno_code(errno);
    if (S_ISDIR(st.st_mode)) {
        // List first: a copy made inside its own source is never walked.
        platform::proc::UniqueFd src(
            ::openat(from_dir, from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!src) return errno_code(errno);
        std::vector<std::string> names;
        {
            DIR* dir = ::fdopendir(::dup(src.get()));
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
        if (::mkdirat(to_dir, to.c_str(), 0777) != 0 && errno != EEXIST) return errno_code(errno);
        platform::proc::UniqueFd made(
            ::openat(to_dir, to.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made) return errno_code(errno == ELOOP ? ENOTDIR : errno);
        for (const auto& name : names) {
            if (auto ec = copy_recursive_at(src.get(), name, made.get(), name)) return ec;
        }
        return {};
    }
    if (S_ISLNK(st.st_mode)) {
        auto text = read_link(from_dir, from);
        if (!text) return errno_code(text.error());
        if (::symlinkat(text->c_str(), to_dir, to.c_str()) != 0) return errno_code(errno);
        return {};
    }
    if (!S_ISREG(st.st_mode)) return errno_code(EINVAL);
    return copy_file_at(from_dir, from, to_dir, to, st.st_mode);
}

}  // namespace kestrova::tools::files

namespace kestrova::tools::files {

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

ToolResult<Json> CopyPathTool::run(const Reader& r, const ExecutionContext& ctx) const {
    auto p = read_params(r);
    KESTROVA_FORWARD_ERROR(p);
    auto dest = resolve_destination(ctx, *p, "copying");
    KESTROVA_FORWARD_ERROR(dest);

    Json copied = Json::array();
    PathFailures failures;

    for (const auto& given : p->sources) {
        // A link at the source is copied as a link; links met inside a tree too.
        auto placed = place_source(ctx, *dest, given);
        if (!placed) {
            failures.add(placed.error().path, placed.error().error);
            continue;
        }
        const auto& src = placed->source;
        const std::string& shown = placed->shown;
        const auto& target = placed->target;
        auto from = anchor(src);
        if (!from) {
            failures.add(from.error() == EXDEV ? given : shown,
                         walk_error(src, from.error(), ToolError::Io(from.error())).to_string());
            continue;
        }
        const bool src_is_dir = is_dir_at(from->dir.get(), from->name, true);
        // Judged on real locations, so a link cannot hide that the target
        // lies inside the source.
        if (src_is_dir) {
            auto src_real = core::real_location(src.path);
            auto target_real = core::real_location(target.path);
            if (!src_real || !target_real || contains(*src_real, *target_real) ||
                contains(src.real, target.real)) {
                failures.add(shown, "cannot copy a directory into itself");
                continue;
            }
        }
        auto to = anchor(target, Make::Folders);
        if (!to) {
            failures.add(shown, walk_text(target, to.error()));
            continue;
        }
        const bool target_exists = exists_at(to->dir.get(), to->name, true);
        if (target_exists) {
            if (!p->overwrite) {
                failures.add(shown, target_exists_error(target));
                continue;
            }
            auto src_real = core::real_location(src.path);
            if (contains(target.real, src.real) || (src_real && contains(target.real, *src_real))) {
                failures.add(shown, "cannot overwrite a target that contains the source");
                continue;
            }
        }
        // The copy is made beside the target under a temporary name and put in
        // place whole: a failed copy leaves nothing, and an old target goes
        // only once the new one is complete.
        const std::string fresh = temp_name_at(to->dir.get(), to->name, "copy");
        std::error_code ec = copy_recursive_at(from->dir.get(), from->name, to->dir.get(), fresh);
        if (!ec) {
            if (target_exists) {
                ec = replace_at(to->dir.get(), fresh, to->dir.get(), to->name);
            } else if (int err = rename_at(to->dir.get(), fresh, to->dir.get(), to->name, true)) {
                ec = std::error_code(err, std::generic_category());
            }
        }
        if (ec) {
            remove_tree_at(to->dir.get(), fresh);
            to->unmake();
            failures.add(shown, io_text(ec));
            continue;
        }
        copied.push_back(Json{{"from", shown}, {"to", display(target.path)}});
    }
    return Json{{"copied", std::move(copied)}, {"failed", failures.take()}};
}

}  // namespace kestrova::tools::files
