/*
 * Works on open folder descriptors and names beneath them rather than whole paths, so a folder
 * swapped for a link after its check does not redirect the work. New content is prepared under a
 * temporary name and renamed into place last, so a failed write leaves the old file. check_dir
 * opens a checked folder, and walk_beneath, entry_name and entry_size_beneath then work from the
 * handle and path it returned. FileLock lets one holder at a time work on a path within the
 * process.
 */
#include "agent_tools/libraries/filesystem/fs_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/path.h"
#include "platform/os.h"
#include "platform/walk/ignore_defaults.h"

namespace kestrova::tools::files {

namespace fs = std::filesystem;

namespace {

// Holds weak pointers, so an entry does not keep a mutex alive and use_count counts only the
// FileLocks that hold or wait for it.
struct LockTable {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<std::mutex>> entries;
};

LockTable& table() {
    static LockTable t;
    return t;
}

}  // namespace

// Keyed by the normalised path: "/ws/a/./b" and "/ws/a/b" share a lock, but links are not resolved
// here, so callers must pass the resolved path. The mutex is not recursive; a thread must not lock
// the same path twice.
FileLock::FileLock(const fs::path& real_path) : key_(real_path.lexically_normal().native()) {
    {
        std::lock_guard guard(table().mutex);
        auto& slot = table().entries[key_];
        mutex_ = slot.lock();
        if (!mutex_) {
            mutex_ = std::make_shared<std::mutex>();
            slot = mutex_;
        }
    }
    // Taken after the table mutex is released, so waiting for one file does not hold up locks on
    // others.
    mutex_->lock();
}

FileLock::~FileLock() {
    mutex_->unlock();
    std::lock_guard guard(table().mutex);
    // Drop the table's entry once nobody else holds or waits for this file.
    if (mutex_.use_count() == 1) table().entries.erase(key_);
    // Let go while the table mutex is still held. Two locks ending together could otherwise both
    // see a count of two, and the entry would stay.
    mutex_.reset();
}

std::string io_text(int err) {
    return platform::os::error_text(err);
}

std::string io_text(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        return io_text(ec.value());
    }
    return ec.message();
}

ToolError walk_error(const CheckedPath& checked, int err, ToolError otherwise) {
    // EXDEV is what openat2 gives when a path leaves the folder it must stay beneath, so it
    // becomes the escape refusal; other errors keep the caller's own.
    if (err == EXDEV) return escape_error(checked);
    return otherwise;
}

std::string walk_text(const CheckedPath& checked, int err) {
    return err == EXDEV ? escape_error(checked).to_string() : io_text(err);
}

bool exists_at(int dir, const std::string& name, bool follow) {
    return stat_at(dir, name, follow).has_value();
}

bool is_dir_at(int dir, const std::string& name, bool follow) {
    auto st = stat_at(dir, name, follow);
    return st && S_ISDIR(st->st_mode);
}

// Gives the first error and stops there, so a failure can leave part of the tree removed. A link
// is removed itself, not what it points to. One descriptor stays open for each level of depth.
std::error_code remove_tree_at(int dir, const std::string& name) {
    std::error_code ec;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ec.assign(errno, std::generic_category());
        return ec;
    }
    if (S_ISDIR(st.st_mode)) {
        int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            ec.assign(errno, std::generic_category());
            return ec;
        }
        DIR* d = ::fdopendir(fd);
        if (d == nullptr) {
            ec.assign(errno, std::generic_category());
            ::close(fd);
            return ec;
        }
        // Names first, so that removing does not disturb the listing.
        std::vector<std::string> names;
        // readdir gives null both at the end and on an error, so errno is cleared before each call
        // to tell them apart.
        errno = 0;
        while (dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
            errno = 0;
        }
        int err = errno;
        for (const auto& n : names) {
            if (err) break;
            if (auto sub = remove_tree_at(::dirfd(d), n)) err = sub.value();
        }
        ::closedir(d);
        if (err) {
            ec.assign(err, std::generic_category());
            return ec;
        }
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
            ec.assign(errno, std::generic_category());
        }
        return ec;
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0) ec.assign(errno, std::generic_category());
    return ec;
}

std::string temp_name_at(int dir, const std::string& name, std::string_view tag) {
    static std::atomic<uint64_t> counter{0};
    // A long name is cut so that the temporary name stays within NAME_MAX.
    std::string_view stem = std::string_view(name).substr(0, 96);
    for (;;) {
        std::string candidate =
            fmt::format(".{}.kestrova-{}-{}-{}", stem, tag, ::getpid(), counter.fetch_add(1));
        // A free name is not reserved; a caller that creates the file must still use O_EXCL and
        // retry, as write_replacing does.
        if (!exists_at(dir, candidate, false)) return candidate;
    }
}

}  // namespace kestrova::tools::files

namespace kestrova::tools::files {

int rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
              bool new_only) {
    if (!new_only) {
        return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
    }
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without RENAME_NOREPLACE: a hard link fails on an existing
    // name just the same. Folders cannot be linked; renaming one never
    // replaces anything but an empty folder.
    if (is_dir_at(from_dir, from, false)) {
        if (exists_at(to_dir, to, false)) return EEXIST;
        return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
    }
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return errno;
    ::unlinkat(from_dir, from.c_str(), 0);
    return 0;
}

// The steps are write, mode, flush, close, rename, and the first error skips those after it,
// except the close. The old file thus stays in place until the new one is whole. The new inode
// also means that other hard links of the old file keep their content.
int write_replacing(int dir, const std::string& name, std::string_view content,
                    std::optional<mode_t> mode, Place place) {
    std::string temp;
    platform::proc::UniqueFd fd;
    for (;;) {
        temp = temp_name_at(dir, name, "write");
        // Made private first when a mode is given; fchmod then sets it exactly,
        // past the umask, as the old file had it.
        fd = platform::proc::UniqueFd(::openat(
            dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
            mode ? 0600 : 0666));
        if (fd) break;
        if (errno != EEXIST) return errno;
    }
    int err = 0;
    if (auto wrote = platform::os::write_all(fd.get(), content); !wrote) err = wrote.error();
    if (!err && mode && ::fchmod(fd.get(), *mode & 07777) != 0) err = errno;
    if (!err && ::fsync(fd.get()) != 0) err = errno;
    if (int closed = fd.close(); !err) err = closed;
    if (!err) err = rename_at(dir, temp, dir, name, place == Place::NewOnly);
    if (err) ::unlinkat(dir, temp.c_str(), 0);
    return err;
}

// If neither side is a folder, one rename does the swap. Otherwise a rename could fail on a folder
// that is not empty or on a file meeting a folder, so the target, which must then exist, is moved
// aside first and put back if the second rename fails.
std::error_code replace_at(int fresh_dir, const std::string& fresh, int target_dir,
                           const std::string& target) {
    std::error_code ec;
    if (!is_dir_at(fresh_dir, fresh, false) && !is_dir_at(target_dir, target, false)) {
        if (int err = rename_at(fresh_dir, fresh, target_dir, target, false)) {
            ec.assign(err, std::generic_category());
        }
        return ec;
    }
    const std::string aside = temp_name_at(target_dir, target, "replaced");
    if (int err = rename_at(target_dir, target, target_dir, aside, false)) {
        ec.assign(err, std::generic_category());
        return ec;
    }
    if (int err = rename_at(fresh_dir, fresh, target_dir, target, false)) {
        ec.assign(err, std::generic_category());
        rename_at(target_dir, aside, target_dir, target, false);
        return ec;
    }
    remove_tree_at(target_dir, aside);
    return ec;
}

// Compares whole components, so "/a/b" contains "/a/b/c" and itself but not "/a/bc". It looks only
// at the text of the paths and follows no links.
bool contains(const fs::path& outer, const fs::path& inner) {
    auto o = outer.lexically_normal();
    auto i = inner.lexically_normal();
    auto oi = o.begin();
    auto ii = i.begin();
    for (; oi != o.end(); ++oi, ++ii) {
        if (oi->empty()) break;  // trailing separator
        if (ii == i.end() || *oi != *ii) return false;
    }
    return true;
}

}  // namespace kestrova::tools::files

#include "platform/result.h"
#include "platform/text.h"

namespace kestrova::tools::files {

// "/ws/a/./b" with base "/ws" gives "a/b"; a path equal to the base gives "", one outside gives
// nothing. ".." is compared as it stands.
std::optional<std::string> strip_base(const fs::path& path, const fs::path& base) {
    auto pi = path.begin();
    for (auto bi = base.begin(); bi != base.end(); ++bi) {
        if (bi->empty() || *bi == ".") continue;
        while (pi != path.end() && (pi->empty() || *pi == ".")) ++pi;
        if (pi == path.end() || *pi != *bi) return std::nullopt;
        ++pi;
    }
    std::string out;
    for (; pi != path.end(); ++pi) {
        if (pi->empty() || *pi == ".") continue;
        if (!out.empty()) out += '/';
        out += platform::text::lossy(pi->native());
    }
    return out;
}

std::optional<uint64_t> entry_size_beneath(const CheckedDir& walked, const fs::path& entry,
                                           bool follow) {
    const int dir = walked.fd.get();
    const fs::path& start = walked.checked.real;
    std::string_view rel = entry.native();
    if (!rel.starts_with(start.native())) return std::nullopt;
    rel.remove_prefix(start.native().size());
    while (rel.starts_with('/')) rel.remove_prefix(1);
    // The rest of the path is resolved again from the open folder, for "/ws/a/b" under "/ws" as
    // "a/b". Links are dealt with by this step, so the stat below does not follow.
    auto at =
        resolve_beneath(dir, start, rel, follow ? core::LinkUse::Follow : core::LinkUse::ActOnLink);
    if (!at) return std::nullopt;
    auto st = stat_at(at->dir.get(), at->name, false);
    if (!st) return std::nullopt;
    return static_cast<uint64_t>(st->st_size);
}

}  // namespace kestrova::tools::files

namespace kestrova::tools::files {

ToolResult<CheckedDir> check_dir(const ExecutionContext& ctx, std::string_view path) {
    auto checked = ctx.check_path(path);
    KESTROVA_FORWARD_ERROR(checked);
    const std::string shown = display(checked->path);
    // O_PATH is enough for fstat and as a base for further opens, and needs no read permission on
    // the folder.
    auto fd = open_entry(*checked, O_PATH);
    if (!fd) {
        return std::unexpected(
            walk_error(*checked, fd.error(), ToolError::NotFound("Path not found: " + shown)));
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
        return std::unexpected(ToolError::NotFound("Path not found: " + shown));
    }
    if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(ToolError::InvalidArgument("Not a directory: " + shown));
    }
    return CheckedDir{std::move(*checked), std::move(*fd)};
}

platform::walk::WalkBuilder walk_beneath(const CheckedDir& dir, uint64_t depth, bool follow_links) {
    platform::walk::WalkBuilder builder(dir.checked.real);
    builder.start_handle(dir.fd.get());
    // Where size_t has 32 bits, an uncapped depth of 4294967297 would turn into 1.
    builder.max_depth(static_cast<size_t>(std::min<uint64_t>(depth, SIZE_MAX)))
        .follow_links(follow_links);
    platform::walk::apply_default_filters(builder);
    return builder;
}

std::string entry_name(const CheckedDir& dir, const fs::path& entry) {
    return strip_base(entry, dir.checked.real).value_or(display(entry));
}

}  // namespace kestrova::tools::files
