/*
 * Reaches a path below a root folder and hands back a handle on the folder that holds the entry,
 * plus the entry's name. resolve_beneath tries one openat2 call for the parent folder and falls
 * back to walk_components for final links, absolute links, folders to make, or a kernel without
 * the call. anchor feeds it a checked path from a freshly opened root, and open_entry opens the
 * result, walking again if a link turned up in between. Two process-wide flags choose between the
 * two methods.
 */
#include "agent_tools/executor/context_handles.h"
#include "platform/result.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <optional>
#include <vector>

namespace kestrova::tools {

namespace fs = std::filesystem;

// Whole components are compared, so /workspace is not below /ws. Empty parts and "." are skipped
// on both sides: root "/ws/" and path "/ws/src//a.rs" give "src/a.rs". A ".." is not folded here,
// so callers pass paths that are already resolved.
std::optional<std::string> path_below(const fs::path& path, const fs::path& root) {
    auto pi = path.begin();
    for (const auto& part : root) {
        if (part.empty() || part == ".") continue;
        while (pi != path.end() && (pi->empty() || *pi == ".")) ++pi;
        if (pi == path.end() || *pi != part) return std::nullopt;
        ++pi;
    }
    std::string out;
    for (; pi != path.end(); ++pi) {
        if (pi->empty() || *pi == ".") continue;
        if (!out.empty()) out += '/';
        out += pi->native();
    }
    return out;
}

namespace {

// The most links one resolution follows, as the kernel's own limit.
constexpr int kMaxLinks = 40;

std::atomic<bool> g_walk_only{false};
// Cleared once openat2 turns out to be missing or filtered.
std::atomic<bool> g_have_openat2{true};

// The struct starts zeroed because the kernel rejects values it does not know, and its size tells
// the kernel which layout is passed. A failure gives -1 with errno set.
int openat2_call(int dir, const char* path, int flags, uint64_t resolve) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = resolve;
    return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
}

// Empty pieces are dropped, so "/a//b/" gives "a" and "b". The leading slash leaves no trace, and
// a caller that cares whether the text was absolute must look at it itself.
std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) slash = text.size();
        if (slash > start) parts.emplace_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// A link as the last component fails here instead of being followed; walk_components then asks
// fstatat whether the name was a link or a plain file.
platform::proc::UniqueFd open_path_dir(int dir, const char* name) {
    return platform::proc::UniqueFd(
        ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// One step at a time: every folder is opened with O_NOFOLLOW from the handle of
// the one above; a link met on the way is read from its folder's handle and its
// target walked the same way. The stack holds the real folders from the root
// down, so ".." is the folder below on the stack and can never rise above the
// root.
[[nodiscard]] Resolved walk_components(int root_fd, const fs::path& real_root,
                                       const fs::path& root_name, std::string_view rel,
                                       core::LinkUse use, Make make) {
    std::vector<platform::proc::UniqueFd> stack;
    // The walk gets its own handle on the root, so the caller keeps root_fd and the result can own
    // what it holds.
    stack.emplace_back(open_path_dir(root_fd, "."));
    if (!stack.back()) return std::unexpected(errno);
    std::deque<std::string> todo;
    for (auto& part : split(rel)) todo.push_back(std::move(part));
    int links = 0;
    int made = 0;

    std::vector<std::pair<platform::proc::UniqueFd, std::string>> created;
    // This moves the top handle and the list of made folders away, so the walk must return
    // straight after calling it.
    auto done = [&](std::string name) -> Resolved {
        return Anchor{std::move(stack.back()), std::move(name), std::move(created)};
    };
    // Puts the link's target in front of what is left to walk.
    auto expand = [&](const std::string& name) -> int {
        // The count runs over the whole walk, not per component, which is what ends a loop such as
        // loop1 to loop2 and back: the 41st link gives ELOOP.
        if (++links > kMaxLinks) return ELOOP;
        auto target = read_link(stack.back().get(), name);
        if (!target) return target.error();
        if (target->empty()) return ENOENT;
        std::vector<std::string> parts = split(*target);
        // With the root at /ws, the target /ws/src/a.rs splits into ws, src, a.rs; one part
        // matches the root and is erased, the stack is cut back to the root's handle, and src,
        // a.rs are walked from there. A relative target keeps the stack, as it starts at the
        // link's own folder.
        if ((*target)[0] == '/') {
            // An absolute target counts only when it names the root or a path
            // under it, component by component: by the root's real location,
            // or by the name the workspace was opened with.
            auto under = [&](const fs::path& root) -> std::optional<size_t> {
                if (!root.is_absolute()) return std::nullopt;
                size_t i = 0;
                for (const auto& r : root) {
                    if (r == "/" || r.empty() || r == ".") continue;
                    if (i == parts.size() || parts[i] != r.native()) return std::nullopt;
                    ++i;
                }
                return i;
            };
            auto skip = under(real_root);
            if (!skip && !root_name.empty()) skip = under(root_name);
            if (!skip) return EXDEV;
            parts.erase(parts.begin(), parts.begin() + static_cast<ptrdiff_t>(*skip));
            stack.resize(1);
        }
        // The target goes before the remaining parts: for src_link/a.rs with target src, the list
        // becomes src, a.rs.
        todo.insert(todo.begin(), parts.begin(), parts.end());
        return 0;
    };

    while (!todo.empty()) {
        std::string name = std::move(todo.front());
        todo.pop_front();
        // Worked out anew for each name, since expanding a final link can put several names back
        // on the list.
        const bool last = todo.empty();
        if (name == ".") {
            if (last) return done(".");
            continue;
        }
        if (name == "..") {
            // Only the root is left on the stack, so going up would leave it.
            if (stack.size() == 1) return std::unexpected(EXDEV);
            stack.pop_back();
            if (last) return done(".");
            continue;
        }
        if (last) {
            if (use == core::LinkUse::ActOnLink) return done(std::move(name));
            struct stat st {};
            if (::fstatat(stack.back().get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // A missing final name is a success, so that a caller can create the entry through
                // the anchor.
                if (errno == ENOENT) return done(std::move(name));
                return std::unexpected(errno);
            }
            if (!S_ISLNK(st.st_mode)) return done(std::move(name));
            if (int err = expand(name)) return std::unexpected(err);
            continue;
        }
        platform::proc::UniqueFd next = open_path_dir(stack.back().get(), name.c_str());
        if (next) {
            stack.push_back(std::move(next));
            continue;
        }
        // Kept at once, because the calls below overwrite errno.
        const int err = errno;
        // The cap on made folders also bounds the retries, should a folder vanish each time before
        // it is opened.
        if (err == ENOENT && make == Make::Folders && made < 4096) {
            ++made;
            if (::mkdirat(stack.back().get(), name.c_str(), 0777) == 0) {
                // A second handle on the parent is stored, since the one on the stack may be
                // popped or moved into the result. A folder that someone else made first (EEXIST)
                // is not recorded, so unmake leaves it alone.
                created.emplace_back(open_path_dir(stack.back().get(), "."), name);
            } else if (errno != EEXIST) {
                return std::unexpected(errno);
            }
            todo.push_front(std::move(name));  // open what is there now
            continue;
        }
        // These two can mean a link in the folder's place; other errors end the walk.
        if (err != ENOTDIR && err != ELOOP) return std::unexpected(err);
        struct stat st {};
        if (::fstatat(stack.back().get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(errno);
        }
        if (!S_ISLNK(st.st_mode)) return std::unexpected(ENOTDIR);
        if (int e = expand(name)) return std::unexpected(e);
    }
    // Reached when the last link names the root itself: its target leaves no parts to walk.
    return done(".");
}

}  // namespace

void Anchor::unmake() {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        // Stops at the first failure, as the outer folders still hold the one that stayed.
        if (!it->first || ::unlinkat(it->first.get(), it->second.c_str(), AT_REMOVEDIR) != 0) break;
    }
    made.clear();
}

std::expected<std::string, int> read_link(int dir, const std::string& name) {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
        if (n < 0) return std::unexpected(errno);
        // readlinkat cuts a long target without saying so, so a completely filled buffer counts as
        // possibly cut: a target of 256 bytes is read again with 512. The doubling ends at 1 MiB.
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        if (buf.size() >= (1u << 20)) return std::unexpected(ENAMETOOLONG);
        buf.resize(buf.size() * 2);
    }
}

void set_component_walk_only(bool on) {
    g_walk_only.store(on);
}

bool component_walk_only() {
    return g_walk_only.load();
}

Resolved resolve_beneath(int root_fd, const fs::path& real_root, std::string_view rel,
                         core::LinkUse use, Make make, const fs::path& root_name) {
    // The system calls take C strings and would stop at the NUL, acting on a shorter path than the
    // one given.
    if (rel.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
    if (rel.empty()) {
        platform::proc::UniqueFd self = open_path_dir(root_fd, ".");
        if (!self) return std::unexpected(errno);
        return Anchor{std::move(self), ".", {}};
    }
    if (!g_walk_only.load(std::memory_order_relaxed) &&
        g_have_openat2.load(std::memory_order_relaxed)) {
        // The folder in one call; the kernel refuses any step above the root.
        const size_t slash = rel.rfind('/');
        // "src/a.rs" gives the parent "src" and the name "a.rs"; "a.rs" alone gives "." as parent.
        // The last name is kept out of the openat2 call because it may be missing or be a link to
        // act on as itself.
        const std::string parent(slash == std::string_view::npos ? "." : rel.substr(0, slash));
        std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
        int fd = openat2_call(root_fd, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                              RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
        if (fd >= 0) {
            platform::proc::UniqueFd dir(fd);
            if (use == core::LinkUse::ActOnLink) return Anchor{std::move(dir), std::move(name), {}};
            struct stat st {};
            const bool there = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (!there && errno != ENOENT) return std::unexpected(errno);
            if (!there || !S_ISLNK(st.st_mode)) return Anchor{std::move(dir), std::move(name), {}};
            // A final link: its target is walked below.
        } else {
            const int err = errno;
            // These are taken to mean the call is unusable here, so later resolutions in this
            // process go straight to the walk, as this one does.
            if (err == ENOSYS || err == EPERM || err == E2BIG || err == EINVAL) {
                g_have_openat2.store(false);
            } else if (!(err == EXDEV || err == ELOOP || err == EAGAIN ||
                         (err == ENOENT && make == Make::Folders))) {
                return std::unexpected(err);
            }
            // An absolute link that may still lead inside, a rename seen during
            // the walk, or folders to make: the walk below decides.
        }
    }
    return walk_components(root_fd, real_root, root_name, rel, use, make);
}

Resolved anchor(const CheckedPath& checked, Make make) {
    // No O_NOFOLLOW here: the workspace may be opened through a link, and its name is passed on so
    // that absolute links using that name still match.
    platform::proc::UniqueFd root(::open(checked.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return std::unexpected(errno);
    return resolve_beneath(root.get(), checked.real_root, checked.rel, checked.use, make,
                           checked.root);
}

std::expected<platform::proc::UniqueFd, int> open_entry(const CheckedPath& checked, int flags,
                                                        mode_t mode) {
    // A final link seen after the walk leads to a fresh walk, at most four tries in all. Other
    // errors, and ActOnLink, return at once. Missing parent folders are not made here, even with
    // O_CREAT in the flags.
    for (int attempt = 0;; ++attempt) {
        auto at = anchor(checked);
        KESTROVA_FORWARD_ERROR(at);
        platform::proc::UniqueFd fd(
            ::openat(at->dir.get(), at->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
        int err = fd ? 0 : errno;
        if (fd && (flags & O_PATH) && checked.use == core::LinkUse::Follow) {
            // O_PATH with O_NOFOLLOW opens a link as itself rather than failing.
            struct stat st {};
            if (::fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
        }
        if (err == 0) return fd;
        if (err != ELOOP || checked.use != core::LinkUse::Follow || attempt >= 3) {
            return std::unexpected(err);
        }
    }
}

std::expected<struct stat, int> stat_at(int dir, const std::string& name, bool follow) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(errno);
    }
    return st;
}

ToolError escape_error(const CheckedPath& checked) {
    return ToolError::InvalidArgument("Path escapes the workspace boundary: " + checked.given);
}

}  // namespace kestrova::tools
