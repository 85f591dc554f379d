#include "agent_tools/libraries/diagnostics/confine.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agent_tools/libraries/shell/confine.h"
#include "agent_tools/libraries/shell/user_env.h"
#include "core/path.h"
#include "platform/env.h"
#include "platform/os.h"

namespace kestrova::tools::diagnostics {

namespace fs = std::filesystem;
namespace landlock = platform::landlock;

namespace {

std::atomic<bool> g_without_landlock{false};

// An absolute path with "." and ".." folded; empty for a relative or empty one.
fs::path folded(const fs::path& path) {
    if (path.empty() || !path.is_absolute()) return {};
    return path.lexically_normal();
}

// An absolute path named by the environment variable `name`; empty when unset or relative.
fs::path env_path(const char* name) {
    auto value = platform::os::get(name);
    return value ? folded(fs::path(*value)) : fs::path();
}

// A toolchain's home: as the variable `var` names it, else `below_home` in the home.
fs::path tool_home(const char* var, const fs::path& home, const char* below_home) {
    fs::path dir = env_path(var);
    if (dir.empty() && !home.empty()) dir = home / below_home;
    return dir;
}

}  // namespace

std::optional<Placed> place_program(std::string_view program, std::string_view path_list,
                                    int cwd_handle) {
    const std::string cwd = fmt::format("/proc/self/fd/{}", cwd_handle);
    auto found = platform::proc::find_program(program, path_list, cwd);
    if (!found) return std::nullopt;
    std::error_code ec;
    fs::path real = fs::canonical(*found, ec);
    if (ec) return std::nullopt;
    // Found through a relative entry, in the project's own folder: only where it really lives
    // tells anything.
    fs::path given = found->starts_with(cwd + "/") ? real : folded(*found);
    return Placed{std::move(given), std::move(real)};
}

Bounds::Bounds(const fs::path& root_name, const fs::path& real_root) {
    for (const fs::path& root : {root_name, real_root}) {
        if (fs::path f = folded(root); !f.empty()) workspace_.push_back(std::move(f));
    }
    kept_ = workspace_;
    auto keep = [&](const fs::path& path) {
        const fs::path f = folded(path);
        if (f.empty()) return;
        kept_.push_back(f);
        std::error_code ec;
        if (fs::path real = fs::canonical(f, ec); !ec) kept_.push_back(std::move(real));
    };
    home_ = env_path("HOME");
    keep(home_);
    if (!home_.empty()) {
        homes_.push_back(home_);
        std::error_code ec;
        if (fs::path real = fs::canonical(home_, ec); !ec) homes_.push_back(std::move(real));
    }
    // Cargo keeps the tokens of its registries in its home: never granted with it.
    if (const fs::path cargo_home = tool_home("CARGO_HOME", home_, ".cargo"); !cargo_home.empty()) {
        keep(cargo_home / "credentials.toml");
        keep(cargo_home / "credentials");
    }
    std::error_code ec;
    keep(fs::temp_directory_path(ec));
    keep("/tmp");
    // Where this program keeps its settings, its data and its cache.
    for (const auto& [var, below_home] : {std::pair{"XDG_CONFIG_HOME", ".config"},
                                          {"XDG_DATA_HOME", ".local/share"},
                                          {"XDG_CACHE_HOME", ".cache"}}) {
        const fs::path dir = tool_home(var, home_, below_home);
        if (dir.empty()) continue;
        own_.push_back(dir);
        if (fs::path real = fs::canonical(dir, ec); !ec) own_.push_back(std::move(real));
    }
}

bool Bounds::too_wide(const fs::path& folder) const {
    const fs::path f = folded(folder);
    if (f.empty()) return true;
    for (const fs::path& kept : kept_) {
        if (core::is_within(f, kept)) return true;
    }
    return false;
}

bool Bounds::in_workspace(const fs::path& path) const {
    const fs::path f = folded(path);
    for (const fs::path& root : workspace_) {
        if (!f.empty() && core::is_within(root, f)) return true;
    }
    return false;
}

bool Bounds::may_read_above(const fs::path& folder) const {
    const fs::path f = folded(folder);
    if (f.empty() || f == f.root_path()) return false;
    for (const fs::path& kept : kept_) {
        const bool workspace =
            std::find(workspace_.begin(), workspace_.end(), kept) != workspace_.end();
        if (!workspace && core::is_within(f, kept)) return false;
    }
    return true;
}

bool Bounds::may_read_outside(const fs::path& path) const {
    const fs::path f = folded(path);
    if (!may_read_above(f)) return false;
    for (const fs::path& own : own_) {
        if (core::is_within(own, f) || core::is_within(f, own)) return false;
    }
    // The names below the deepest folder it shares with the workspace.
    const auto plain_beyond = [&](const fs::path& root) {
        auto a = f.begin(), b = root.begin();
        while (a != f.end() && b != root.end() && *a == *b) ++a, ++b;
        for (; a != f.end(); ++a) {
            if (a->string().starts_with('.')) return false;
        }
        return true;
    };
    return std::any_of(workspace_.begin(), workspace_.end(), plain_beyond);
}

bool Bounds::in_home(const fs::path& path) const {
    const fs::path f = folded(path);
    for (const fs::path& home : homes_) {
        if (!f.empty() && f != home && core::is_within(home, f)) return true;
    }
    return false;
}

namespace {

// The install that a program inside the home belongs to, from the layout of the folders above
// it: the `node_modules/typescript` package it lies in; else, for a `<prefix>/bin/<program>`,
// a prefix that is nvm's version folder (.nvm/versions/node/<version>), volta's
// (.volta/tools/image/node/<version>) or a rustup toolchain (toolchains/<name>); for volta's
// shims in .volta/bin, the tools they choose a version from.
std::optional<fs::path> home_install(const fs::path& program) {
    const fs::path f = folded(program);
    if (f.empty()) return std::nullopt;
    for (fs::path at = f.parent_path(); at.has_relative_path(); at = at.parent_path()) {
        if (at.filename() == "typescript" && at.parent_path().filename() == "node_modules")
            return at;
    }
    const fs::path bin = f.parent_path();
    if (bin.filename() != "bin") return std::nullopt;
    const fs::path prefix = bin.parent_path();
    if (prefix.filename() == ".volta") return prefix / "tools";
    const fs::path up = prefix.parent_path();
    const fs::path above = up.parent_path();
    const bool nvm = up.filename() == "node" && above.filename() == "versions" &&
                     above.parent_path().filename() == ".nvm";
    const bool volta = up.filename() == "node" && above.filename() == "image" &&
                       above.parent_path().filename() == "tools";
    if (nvm || volta || up.filename() == "toolchains") return prefix;
    return std::nullopt;
}

}  // namespace

void Toolchain::add_program(const Placed& program, bool widen, const Bounds& bounds, bool execute) {
    auto& into = execute ? run : read;
    if (bounds.in_workspace(program.given) || bounds.in_workspace(program.real)) return;
    for (const fs::path* at : {&program.given, &program.real}) {
        if (bounds.in_home(*at)) {
            // A link is granted where it leads: the file alone is the program itself.
            auto install = home_install(*at);
            into.push_back(install && !bounds.too_wide(*install) ? *install : *at);
            continue;
        }
        fs::path folder = at->parent_path();
        if (widen && folder.filename() == "bin" && !bounds.too_wide(folder.parent_path()))
            folder = folder.parent_path();
        into.push_back(bounds.too_wide(folder) ? *at : folder);
    }
}

Toolchain node_toolchain(const std::optional<Placed>& node, const std::optional<Placed>& tsc,
                         const Bounds& bounds) {
    Toolchain t;
    // node needs nothing of /proc or /sys: without them it takes its memory and processor
    // counts from the system calls, and tsc needs no temporary folder.
    if (node) t.add_program(*node, true, bounds, true);
    if (tsc) t.add_program(*tsc, true, bounds, false);
    return t;
}

Toolchain cargo_toolchain(const std::optional<Placed>& cargo, const Bounds& bounds) {
    Toolchain t;
    // Inside the home (rustup's proxy in cargo's home, which holds the registry tokens) the
    // program alone; elsewhere the prefix of a standalone install.
    if (cargo) t.add_program(*cargo, true, bounds, true);
    // Folders of the workspace are granted by its handle; one named here by text could lead
    // anywhere by the time it is made or granted.
    auto usable = [&](const fs::path& path) {
        return !path.empty() && !bounds.too_wide(path) && !bounds.in_workspace(path);
    };
    auto add = [&](std::vector<fs::path>& into, const fs::path& path) {
        if (usable(path)) into.push_back(path);
    };
    const fs::path rustup_home = tool_home("RUSTUP_HOME", bounds.home(), ".rustup");
    const fs::path cargo_home = tool_home("CARGO_HOME", bounds.home(), ".cargo");
    if (!rustup_home.empty()) {
        add(t.run, rustup_home / "toolchains");
        add(t.read, rustup_home / "settings.toml");
        t.env.emplace_back("RUSTUP_HOME", rustup_home.string());
    }
    if (cargo_home.empty()) return t;
    t.env.emplace_back("CARGO_HOME", cargo_home.string());
    add(t.run, cargo_home / "bin");
    for (const char* config : {"config.toml", "config"}) add(t.read, cargo_home / config);
    // What cargo downloaded serves every project of the user, and cargo never checks an
    // unpacked crate again: read only, so that a build script cannot plant code there.
    for (const char* downloads : {"registry", "git"}) add(t.read, cargo_home / downloads);
    // An offline check writes nothing else of cargo's home: the two files it locks to share
    // the downloads with other cargo runs, whose content it never reads, made here (with the
    // home, as cargo would) when missing, since cargo may not make them. Not its record of what
    // was downloaded and when (.global-cache, a database, and its journal): cargo's clean-up
    // deletes every path a row there names, so a row written by a build script would delete
    // the user's files at the next ordinary build. Where cargo cannot write it, it goes on
    // without a word, having only not recorded this use.
    std::error_code ec;
    if (!bounds.in_workspace(cargo_home)) fs::create_directories(cargo_home, ec);
    for (const char* lock : {".package-cache", ".package-cache-mutate"}) {
        const fs::path file = cargo_home / lock;
        if (!usable(file)) continue;
        platform::proc::UniqueFd made(
            ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        t.write_files.push_back(file);
    }
    return t;
}

LockFile lock_file(int dir) {
    LockFile lock;
    lock.dir.reset(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    platform::proc::UniqueFd made(
        ::openat(dir, "Cargo.lock", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    lock.made = made.valid();
    lock.file.reset(::openat(dir, "Cargo.lock", O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // A grant follows the file, not the name: a lock file with other links (a backup made
    // with `cp -al`, a file linked in from elsewhere) would open those to writing too.
    if (lock.file &&
        (::fstat(lock.file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1))
        lock.file.reset();
    return lock;
}

void empty_lock_files(const std::vector<fs::path>& paths) {
    for (const fs::path& path : paths) {
        platform::proc::UniqueFd file(
            ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (file && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
            st.st_size > 0) {
            (void)::ftruncate(file.get(), 0);
        }
    }
}

void drop_if_unused(const LockFile& lock) {
    struct stat st {};
    if (!lock.made || !lock.dir || !lock.file || ::fstat(lock.file.get(), &st) != 0 ||
        st.st_size != 0) {
        return;
    }
    // Only the file made here: the name may by now hold another.
    struct stat named {};
    if (::fstatat(lock.dir.get(), "Cargo.lock", &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == st.st_dev && named.st_ino == st.st_ino) {
        ::unlinkat(lock.dir.get(), "Cargo.lock", 0);
    }
}

namespace {

// What cargo writes into a build folder it makes, so that backups and other tools that skip
// caches skip it.
constexpr std::string_view kCacheTag =
    "Signature: 8a477f597d28d172789f06886806bc55\n"
    "# This file is a cache directory tag created by cargo.\n"
    "# For information about cache directory tags see https://bford.info/cachedir/\n";

}  // namespace

std::expected<CargoOutputs, int> cargo_outputs(int target_parent, int lock_dir) {
    CargoOutputs out;
    const int parent = target_parent;
    out.target_parent.reset(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
    if (!out.target_parent) return std::unexpected(errno);
    if (::mkdirat(parent, "target", 0777) == 0) {
        out.made_target = true;
    } else if (errno != EEXIST) {
        return std::unexpected(errno);
    }
    out.target.reset(::openat(parent, "target", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out.target) {
        return std::unexpected(errno == ELOOP || errno == ENOTDIR ? ENOTDIR : errno);
    }
    if (out.made_target) {
        // cargo tags only a folder it makes itself.
        platform::proc::UniqueFd tag(::openat(out.target.get(), "CACHEDIR.TAG",
                                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                              0644));
        if (tag && ::write(tag.get(), kCacheTag.data(), kCacheTag.size()) !=
                       static_cast<ssize_t>(kCacheTag.size())) {
            return std::unexpected(errno);
        }
    }
    if (lock_dir >= 0) out.locks.push_back(lock_file(lock_dir));
    return out;
}

void drop_if_unused(const CargoOutputs& outputs) {
    if (!outputs.made_target || !outputs.target || !outputs.target_parent) return;
    // Only the folder made here, through a handle that reads it: the name may by now hold
    // another.
    platform::proc::UniqueFd dir(::openat(outputs.target_parent.get(), "target",
                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat ours {
    }, named{};
    if (!dir || ::fstat(outputs.target.get(), &ours) != 0 || ::fstat(dir.get(), &named) != 0 ||
        ours.st_dev != named.st_dev || ours.st_ino != named.st_ino) {
        return;
    }
    DIR* listing = ::fdopendir(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
    if (listing == nullptr) return;
    // cargo notes the compiler's version before it fails on a `rust-version` newer than it.
    constexpr std::string_view kUnbuilt[] = {"CACHEDIR.TAG", ".rustc_info.json"};
    bool unbuilt = true;
    while (const struct dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." &&
            std::find(std::begin(kUnbuilt), std::end(kUnbuilt), name) == std::end(kUnbuilt))
            unbuilt = false;
    }
    ::closedir(listing);
    if (!unbuilt) return;
    for (const std::string_view name : kUnbuilt)
        ::unlinkat(dir.get(), std::string(name).c_str(), 0);
    ::unlinkat(outputs.target_parent.get(), "target", AT_REMOVEDIR);
}

namespace {

// A folder of a walk: what identifies it (to check the way back up), the folders in it still
// to enter, and the one entered last.
struct Level {
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> folders;
    std::string entered;
};

// The folder `name` of `dir` opened to be listed, never through a link. A folder of ours that
// a child made unreadable, unsearchable or unwritable (mode 000, 0100, 0500) gets its owner's
// rights back first, by handle: its mode only ever narrowed what the walk could do, and what
// the walk removes is ours.
platform::proc::UniqueFd enter_folder(int dir, const char* name) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    platform::proc::UniqueFd fd(::openat(dir, name, kFlags));
    struct stat st {};
    if (!fd) {
        if (errno != EACCES) return {};
        // A handle that needs no rights on the folder itself; chmod reaches the folder
        // through its link in /proc, which leads only to the folder opened.
        platform::proc::UniqueFd path(
            ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!path || ::fstat(path.get(), &st) != 0 || st.st_uid != ::geteuid()) return {};
        const std::string via = fmt::format("/proc/self/fd/{}", path.get());
        if (::chmod(via.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return {};
        fd.reset(::openat(dir, name, kFlags));
        return fd;
    }
    if (::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid() &&
        (st.st_mode & S_IRWXU) != S_IRWXU) {
        ::fchmod(fd.get(), (st.st_mode & 07777) | S_IRWXU);
    }
    return fd;
}

// The folder held by `handle` (of any kind) opened to be listed, its owner's rights given back
// first as enter_folder does.
platform::proc::UniqueFd listable(int handle) {
    platform::proc::UniqueFd fd(::openat(handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (fd || errno != EACCES || ::fstat(handle, &st) != 0 || st.st_uid != ::geteuid()) return fd;
    const std::string via = fmt::format("/proc/self/fd/{}", handle);
    if (::chmod(via.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return fd;
    fd.reset(::openat(handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd;
}

// Whether the entry `name` of `dir`, as its listing typed it, is a folder (not a link to one).
bool is_folder(int dir, const char* name, unsigned char type) {
    if (type != DT_UNKNOWN) return type == DT_DIR;
    struct stat st {};
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The path below the top of a walk of the folder being listed.
std::string walked_path(const std::vector<Level>& levels) {
    std::string path;
    for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
        if (!path.empty()) path += '/';
        path += levels[i].entered;
    }
    return path;
}

// Walks the folders beneath the open folder `top` depth first, on its file system only,
// holding a descriptor for the folder it is in alone: it enters a folder by name and climbs
// back through "..", which must be the folder it came from (else the tree was moved meanwhile,
// and the walk ends there). `entry(dir, name, folder, levels)` is called once for each entry
// of a folder as it is listed and says whether to enter it, when a folder; `left(dir, name)`
// once a folder entered from `dir` has been walked. Each folder is listed once, so the walk
// ends whatever it meets.
template <class Entry, class Left>
void walk_folders(platform::proc::UniqueFd top, Entry entry, Left left) {
    std::vector<Level> levels;
    platform::proc::UniqueFd at = std::move(top);
    // Lists the folder `at` into the last level.
    auto list = [&]() -> bool {
        struct stat st {};
        if (::fstat(at.get(), &st) != 0) return false;
        levels.back().dev = st.st_dev;
        levels.back().ino = st.st_ino;
        DIR* d = ::fdopendir(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (d == nullptr) return true;
        // Names first, so that what `entry` removes does not disturb the listing.
        std::vector<std::pair<std::string, unsigned char>> names;
        while (const dirent* e = ::readdir(d)) {
            const std::string_view n = e->d_name;
            if (n != "." && n != "..") names.emplace_back(n, e->d_type);
        }
        ::closedir(d);
        for (auto& [name, type] : names) {
            const bool folder = is_folder(at.get(), name.c_str(), type);
            if (entry(at.get(), name, folder, std::as_const(levels)) && folder)
                levels.back().folders.push_back(std::move(name));
        }
        return true;
    };
    if (!at) return;
    levels.emplace_back();
    if (!list()) return;
    while (!levels.empty()) {
        if (!levels.back().folders.empty()) {
            std::string name = std::move(levels.back().folders.back());
            levels.back().folders.pop_back();
            platform::proc::UniqueFd inner = enter_folder(at.get(), name.c_str());
            struct stat st {};
            if (!inner || ::fstat(inner.get(), &st) != 0 || st.st_dev != levels.back().dev)
                continue;
            levels.back().entered = std::move(name);
            at = std::move(inner);
            levels.emplace_back();
            if (!list()) return;
            continue;
        }
        if (levels.size() == 1) return;
        platform::proc::UniqueFd up(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        levels.pop_back();
        struct stat st {};
        if (!up || ::fstat(up.get(), &st) != 0 || st.st_dev != levels.back().dev ||
            st.st_ino != levels.back().ino) {
            return;
        }
        at = std::move(up);
        left(at.get(), levels.back().entered);
    }
}

}  // namespace

bool remove_whole(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0;
    walk_folders(
        enter_folder(dir, name.c_str()),
        [](int at, const std::string& entry, bool folder, const std::vector<Level>&) {
            if (!folder) ::unlinkat(at, entry.c_str(), 0);
            return true;
        },
        [](int at, const std::string& entered) { ::unlinkat(at, entered.c_str(), AT_REMOVEDIR); });
    return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool is_repository_name(std::string_view name) {
    constexpr std::string_view kNames[] = {".git",   ".hg",    ".jj",       ".svn",    ".bzr",
                                           "_darcs", ".pijul", ".fslckout", "_FOSSIL_"};
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

namespace {

// What a linker leaves of an output it could not finish (mold writes `.mold-XXXXXX` beside the
// output and renames it at the end), or a build script it linked but could not make executable:
// cargo takes the script for built and fails to run it at every later build.
bool unrunnable_output(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (name.starts_with(".mold-")) return true;
    // cargo names a build script's program build-script-build, and build_script_build-<hash>
    // (a hard link of it); its other files there have an extension (`.d`, `.rcgu.o`), and its
    // fingerprints longer names (`build-script-build-script-build`).
    const bool script = name == "build-script-build" ||
                        (name.starts_with("build_script_") && name.find('.') == std::string::npos);
    return script && (st.st_mode & S_IXUSR) == 0;
}

}  // namespace

Leftovers remove_leftovers(int top) {
    Leftovers out;
    std::vector<std::string>& found = out.repositories;
    // A folder with a HEAD beside `refs` (or beside `commondir`, which names where its refs
    // are) is what git takes for a bare repository when a command starts in it; without its
    // HEAD, git takes it for nothing.
    const auto bare_look_alike = [](int dir) {
        struct stat st {};
        return ::fstatat(dir, "refs", &st, AT_SYMLINK_NOFOLLOW) == 0 ||
               ::fstatat(dir, "commondir", &st, AT_SYMLINK_NOFOLLOW) == 0;
    };
    walk_folders(
        listable(top),
        [&](int dir, const std::string& name, bool folder, const std::vector<Level>& levels) {
            if (is_repository_name(name)) {
                remove_whole(dir, name);
            } else if (name == "HEAD" && !folder && bare_look_alike(dir)) {
                ::unlinkat(dir, name.c_str(), 0);
            } else {
                if (!folder && unrunnable_output(dir, name) &&
                    ::unlinkat(dir, name.c_str(), 0) == 0) {
                    const std::string at = walked_path(levels);
                    out.unrunnable.push_back(at.empty() ? name : at + "/" + name);
                }
                return true;
            }
            found.push_back(walked_path(levels));
            return false;
        },
        [](int, const std::string&) {});
    return out;
}

namespace {

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
        out += items[i];
    }
    return out;
}

}  // namespace

std::optional<std::string> leftovers_note(const std::vector<std::string>& repositories_at,
                                          const std::vector<std::string>& unrunnable) {
    std::vector<std::string> said;
    if (!repositories_at.empty()) {
        said.push_back(fmt::format(
            "removed a repository that the check left in {}: its version-control system would "
            "have run the commands its settings name",
            listed(repositories_at)));
    }
    if (!unrunnable.empty()) {
        // A failed link per build script and profile: a few names say what it was.
        constexpr std::size_t kNamed = 4;
        std::vector<std::string> named(
            unrunnable.begin(),
            unrunnable.begin() + static_cast<std::ptrdiff_t>(std::min(unrunnable.size(), kNamed)));
        if (unrunnable.size() > kNamed)
            named.push_back(fmt::format("{} more", unrunnable.size() - kNamed));
        said.push_back(fmt::format(
            "removed what a failed link left that your own cargo would trip on ({}): a build "
            "script that could not be made executable, or a linker's unfinished output; cargo "
            "builds them again",
            listed(named)));
    }
    if (said.empty()) return std::nullopt;
    std::string out = said[0];
    for (std::size_t i = 1; i < said.size(); ++i) out += "; " + said[i];
    return out;
}

std::string name_hash(std::string_view text) {
    // FNV-1a: names need only be stable and rarely equal; two projects that share a name
    // share no more than a cache whose contents tsc checks itself.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return fmt::format("{:016x}", h);
}

namespace {

// The folder `name` in `parent`, made mode 0700 when missing; used only when it is a real
// folder (not a link) of this user, and then made private whatever its mode was.
platform::proc::UniqueFd private_folder(int parent, const std::string& name) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return {};
    platform::proc::UniqueFd dir(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) return {};
    if ((st.st_mode & 0777) != 0700 && ::fchmod(dir.get(), 0700) != 0) return {};
    return dir;
}

}  // namespace

std::optional<BuildInfoFolder> BuildInfoFolder::open(const fs::path& real_project) {
    const auto login_path = shell::cache_file();
    if (!login_path) return std::nullopt;
    const fs::path ours = login_path->parent_path();
    std::error_code ec;
    fs::create_directories(ours, ec);
    platform::proc::UniqueFd base(::open(ours.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!base) return std::nullopt;
    auto tsc = private_folder(base.get(), "tsc");
    if (!tsc) return std::nullopt;
    const std::string name = name_hash(real_project.string());
    BuildInfoFolder folder;
    folder.handle_ = private_folder(tsc.get(), name);
    if (!folder.handle_) return std::nullopt;
    folder.path_ = ours / "tsc" / name;
    return folder;
}

BuildInfoTrim BuildInfoFolder::keep_only(const std::vector<std::string>& names,
                                         std::uint64_t cap) const {
    BuildInfoTrim trim;
    DIR* d = ::fdopendir(listable(handle_.get()).release());
    if (d == nullptr) return trim;
    std::vector<std::string> listed;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") listed.emplace_back(n);
    }
    ::closedir(d);
    std::uint64_t kept = 0;
    for (const std::string& name : listed) {
        struct stat st {};
        const bool wanted = std::find(names.begin(), names.end(), name) != names.end() &&
                            ::fstatat(handle_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                            static_cast<std::uint64_t>(st.st_size) <= cap - kept;
        if (wanted) {
            kept += static_cast<std::uint64_t>(st.st_size);
            continue;
        }
        remove_whole(handle_.get(), name);
        if (is_repository_name(name)) {
            trim.repository = true;
        } else {
            ++trim.other;
        }
    }
    return trim;
}

namespace {

constexpr std::string_view kTempPrefix = "kestrova-check-";

// The pid in the name of a private temporary folder, `kestrova-check-<pid>-<six characters>`;
// none for any other name.
std::optional<pid_t> temp_owner(std::string_view name) {
    if (!name.starts_with(kTempPrefix)) return std::nullopt;
    name.remove_prefix(kTempPrefix.size());
    const auto dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9 || name.size() != dash + 7)
        return std::nullopt;
    long pid = 0;
    for (const char c : name.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    if (pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Removes the private temporary folders in `base` that a program which died during a check
// left behind. A folder is taken only when its name is ours, it is a real folder (not a link)
// of this user, the program named in it is gone, and no one holds its lock: a live call holds
// the lock of its folder from its making to its removal, also one of another pid namespace
// whose pids are not ours to see.
void remove_stale_temps(int base) {
    platform::proc::UniqueFd list(::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!list) return;
    DIR* d = ::fdopendir(list.get());
    if (d == nullptr) return;
    list.release();
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
        const auto owner = temp_owner(e->d_name);
        if (!owner) continue;
        if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
        stale.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& name : stale) {
        // Opened as the removal enters it: a child may have left the folder itself mode 000.
        platform::proc::UniqueFd dir = enter_folder(base, name.c_str());
        struct stat st {};
        if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // Held while it goes, so that nothing takes it for a live call's meanwhile.
        remove_whole(base, name);
    }
}

}  // namespace

std::expected<PrivateTemp, int> PrivateTemp::make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    PrivateTemp temp;
    temp.parent_.reset(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!temp.parent_) return std::unexpected(errno);
    remove_stale_temps(temp.parent_.get());
    // Named with our pid, so that the next check knows the folder is left over once we are gone.
    std::string path = (base / fmt::format("{}{}-XXXXXX", kTempPrefix, ::getpid())).string();
    if (::mkdtemp(path.data()) == nullptr) return std::unexpected(errno);
    temp.path_ = path;
    temp.name_ = temp.path_.filename().string();
    temp.lock_.reset(::openat(temp.parent_.get(), temp.name_.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!temp.lock_ || ::flock(temp.lock_.get(), LOCK_EX) != 0) {
        const int err = errno;
        ::unlinkat(temp.parent_.get(), temp.name_.c_str(), AT_REMOVEDIR);
        return std::unexpected(err);
    }
    temp.handle_.reset(::openat(temp.parent_.get(), temp.name_.c_str(),
                                O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!temp.handle_) return std::unexpected(errno);
    return temp;
}

PrivateTemp::PrivateTemp(PrivateTemp&& other) noexcept
    : parent_(std::move(other.parent_)),
      lock_(std::move(other.lock_)),
      handle_(std::move(other.handle_)),
      name_(std::exchange(other.name_, {})),
      path_(std::exchange(other.path_, {})) {}

PrivateTemp::~PrivateTemp() {
    if (parent_ && !name_.empty()) remove_whole(parent_.get(), name_);
}

bool can_confine(bool renames_across_folders) {
    if (g_without_landlock.load()) return false;
    const int abi = landlock::abi_version();
    // The first version refuses every rename and link from one folder to another, which
    // rustc needs to put its metadata in place; tsc writes its files where they go.
    return abi >= (renames_across_folders ? 2 : 1);
}

std::expected<landlock::Ruleset, std::string> checker_rules(int root_handle,
                                                            const Toolchain& toolchain,
                                                            const std::vector<HandleGrant>& writes,
                                                            const std::vector<HandleGrant>& reads) {
    auto rules = shell::system_rules(true);
    if (!rules) return std::unexpected("the system folders could not be granted");
    const unsigned rw = landlock::Read | landlock::Write;
    if (auto ok = rules->allow(root_handle, landlock::Read); !ok) {
        return std::unexpected(fmt::format("the workspace could not be granted: {}",
                                           platform::os::error_text(ok.error())));
    }
    for (const HandleGrant& g : writes) {
        if (auto ok = rules->allow(g.handle, g.access); !ok) {
            return std::unexpected(fmt::format("what the check writes could not be granted: {}",
                                               platform::os::error_text(ok.error())));
        }
    }
    for (const HandleGrant& g : reads) {
        if (auto ok = rules->allow(g.handle, g.access & landlock::Read); !ok) {
            return std::unexpected(
                fmt::format("what the checker looks up above the workspace could not be "
                            "granted: {}",
                            platform::os::error_text(ok.error())));
        }
    }
    struct Grant {
        const std::vector<fs::path>& paths;
        unsigned access;
    } const grants[] = {
        {toolchain.run, landlock::Read | landlock::Execute},
        {toolchain.read, landlock::Read},
    };
    for (const Grant& g : grants) {
        for (const fs::path& path : g.paths) {
            // What is missing or out of reach is simply not granted: the child cannot use it.
            auto ok = rules->allow_path(path, g.access);
            if (!ok && ok.error() != ENOENT && ok.error() != ENOTDIR && ok.error() != EACCES) {
                return std::unexpected(fmt::format("{} could not be granted: {}", path.string(),
                                                   platform::os::error_text(ok.error())));
            }
        }
    }
    for (const fs::path& path : toolchain.write_files) {
        // A link could lead the grant anywhere, and a grant follows the file, not the name:
        // only the regular file itself, and only with no other link (one made to a file
        // outside would open that to writing too). Without it cargo goes on unlocked: an
        // offline check downloads nothing that the lock would guard.
        platform::proc::UniqueFd file(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
            continue;
        if (auto ok = rules->allow(file.get(), rw); !ok) {
            return std::unexpected(fmt::format("{} could not be granted: {}", path.string(),
                                               platform::os::error_text(ok.error())));
        }
    }
    return std::move(*rules);
}

bool set_without_landlock(bool on) {
    return g_without_landlock.exchange(on);
}

}  // namespace kestrova::tools::diagnostics
