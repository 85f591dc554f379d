#pragma once

// What a type checker's child may reach: it reads the workspace, the system folders and the
// checker's own toolchain (where node and the TypeScript compiler, or cargo and rustup, really
// live) and, above the workspace, only what the checker looks up there (see check.cpp), and
// writes only what the check itself makes: cargo's `target/` and the `Cargo.lock` of the
// workspace's root and cargo's lock files, tsc's build information in a folder of ours outside
// the project, and a private temporary folder. These go into a Landlock rule set
// (platform/landlock.h) that the child enforces before it starts. Whatever a project file names
// (a tsBuildInfoFile, an include pattern, a cargo target folder, a build script's paths), and
// whatever folder is swapped for a link during the call, the child then reads and writes
// nothing else: no git folder or other file of the project, no crate that cargo downloaded for
// every project, no build folder shared with other projects.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/landlock.h"
#include "platform/proc.h"

namespace kestrova::tools::diagnostics {

// A program as the PATH names it, and where it really lives (every link followed).
struct Placed {
    std::filesystem::path given;
    std::filesystem::path real;
};

// Where `program` is found on `path_list`, as the child's exec finds it (an empty or relative
// entry taken in the folder of `cwd_handle`); none when it is nowhere.
std::optional<Placed> place_program(std::string_view program, std::string_view path_list,
                                    int cwd_handle);

// The places that no toolchain grant may hold: the workspace (granted by its handle alone), the
// user's home, the temporary folder and cargo's registry tokens. A grant that would take one of
// them in is narrowed; inside the home a grant is narrowed further (see add_program).
class Bounds {
  public:
    Bounds(const std::filesystem::path& root_name, const std::filesystem::path& real_root);

    // Whether `folder` is one of the bounds or lies above one.
    bool too_wide(const std::filesystem::path& folder) const;
    // Whether `path` is the workspace root or lies beneath it.
    bool in_workspace(const std::filesystem::path& path) const;
    // Whether `path` lies beneath the user's home.
    bool in_home(const std::filesystem::path& path) const;
    // Whether a folder above the workspace may be granted whole, to read: it is not `/`, and
    // neither is nor holds the home, the temporary folder or cargo's registry tokens.
    bool may_read_above(const std::filesystem::path& folder) const;
    // Whether a folder or file outside the workspace that the project's own configuration names
    // (a path dependency, a linked package, a tsconfig's `paths`) may be granted, to read: as
    // may_read_above, and no name of its path beyond what it shares with the workspace is
    // hidden (`~/.ssh`, `~/.config`), and it neither holds nor lies in this program's settings,
    // data or cache.
    bool may_read_outside(const std::filesystem::path& path) const;
    // The user's home, as the environment names it ("" when unset).
    const std::filesystem::path& home() const { return home_; }

  private:
    std::vector<std::filesystem::path> workspace_;
    std::vector<std::filesystem::path> kept_;
    std::vector<std::filesystem::path> homes_;  // as named and as it really is
    std::vector<std::filesystem::path> own_;    // this program's settings, data and cache
    std::filesystem::path home_;
};

// What a checker child may reach besides the system folders and the workspace.
struct Toolchain {
    std::vector<std::filesystem::path> run;   // read and execute
    std::vector<std::filesystem::path> read;  // read
    // Files written in place (lock files), each granted alone, and only when it is a regular
    // file with no other link; emptied after the call (empty_lock_files).
    std::vector<std::filesystem::path> write_files;
    // Settings that name where the toolchain was granted, for a child whose home is not the
    // user's.
    std::vector<std::pair<std::string, std::string>> env;

    // The folder a program runs from, taken from where the PATH names it and where it really
    // lives. Outside the home: `<prefix>` for a `<prefix>/bin/<program>` (with `widen`: a node
    // install, a package), else the folder holding it; the file alone when that folder is too
    // wide. Inside the home, where such a folder (~/.local, ~/bin) sits beside the user's own
    // files: the install the program belongs to when it lies in one (nvm's or volta's version
    // folder, a rustup toolchain, a `node_modules/typescript` package), else the file alone.
    // Nothing for a program the PATH finds in the workspace, or that lives there: the project
    // controls where that leads.
    void add_program(const Placed& program, bool widen, const Bounds& bounds, bool execute);
};

// node, from its install prefix, and a compiler found on the PATH (read only: node runs it).
Toolchain node_toolchain(const std::optional<Placed>& node, const std::optional<Placed>& tsc,
                         const Bounds& bounds);

// cargo; of the rustup and cargo homes ($RUSTUP_HOME and $CARGO_HOME, else ~/.rustup and
// ~/.cargo) the toolchains, the programs and the settings (never the registry tokens); cargo's
// downloads (its registry and git folders) to read only; and the two lock files cargo takes in
// its home during an offline check (.package-cache and .package-cache-mutate, whose content it
// never reads), made when missing (with the home) and each granted alone. Nothing else of the
// home is written: not cargo's record of its downloads (.global-cache), from which its clean-up
// takes what to delete.
// The two homes are named in `env`: the child's home is not the user's (libgit2, with which
// cargo opens its git downloads, fails on a git configuration in the home that it may not read).
// A build folder the user set for every project ($CARGO_TARGET_DIR) is not granted: the
// check builds in the target/ of the folder it checks.
Toolchain cargo_toolchain(const std::optional<Placed>& cargo, const Bounds& bounds);

// cargo's lock file `Cargo.lock` in the folder `dir`, made there through the folder's handle
// (empty: cargo fills it) when missing, and held by a handle: none when it is not a regular file
// or has other links, whose names a grant would open to writing too (cargo then may read it,
// not write through it; a check that has to change it fails with cargo's own words).
struct LockFile {
    platform::proc::UniqueFd dir;
    platform::proc::UniqueFd file;
    bool made = false;  // the empty file is ours: removed again when cargo left it empty
};
LockFile lock_file(int dir);
// Empties cargo's lock files (`paths`, the toolchain's write_files) that a call left with
// content: cargo only locks them and never reads what is in them, so whatever a build script
// wrote there would only stay. Only a regular file with a single link, never through a link.
void empty_lock_files(const std::vector<std::filesystem::path>& paths);

// Removes the lock file that lock_file made when it is still empty (cargo wrote another one, or
// failed before it wrote any).
void drop_if_unused(const LockFile& lock);

// What cargo writes for the check of a folder, held by handles: the build folder `target` in
// the folder `target_parent` (the workspace's root, where cargo keeps it by hand, or the opened
// folder when that root lies outside it), made when missing with cargo's cache tag in it; fails
// with ENOTDIR when it is a link or not a folder, otherwise with the errno of the making. Also
// the lock file in the folder `lock_dir`, the workspace's root (-1 for none: a lock file outside
// the opened folder is only read).
struct CargoOutputs {
    platform::proc::UniqueFd target;
    std::vector<LockFile> locks;
    platform::proc::UniqueFd target_parent;
    bool made_target = false;  // the folder is ours: removed again when cargo left it empty
};
std::expected<CargoOutputs, int> cargo_outputs(int target_parent, int lock_dir);
// Removes the build folder that cargo_outputs made when it holds nothing but the cache tag and
// cargo's record of the compiler's version (cargo failed before it built anything: by hand it
// leaves no folder then).
void drop_if_unused(const CargoOutputs& outputs);

// What BuildInfoFolder::keep_only removed.
struct BuildInfoTrim {
    bool repository = false;  // a repository of any version-control system (is_repository_name)
    std::size_t other = 0;    // other entries, and build information above the cap
};

// The folder where tsc keeps the build information of one project between calls, outside
// every project: `tsc/<hash of the project's real path>` in the program's cache folder (where
// the login PATH is kept), the two levels of ours mode 0700. A folder of ours that is a link or
// not the user's own is not used. None without a cache folder or when it cannot be made.
class BuildInfoFolder {
  public:
    static std::optional<BuildInfoFolder> open(const std::filesystem::path& real_project);

    const std::filesystem::path& path() const { return path_; }
    int handle() const { return handle_.get(); }

    // After a call: keeps only the build information files named `names` (what tsc was told
    // to write), each a regular file with a single link, while together they stay within
    // `cap` bytes; removes everything else, whatever it is and however deep.
    BuildInfoTrim keep_only(const std::vector<std::string>& names, std::uint64_t cap) const;

  private:
    BuildInfoFolder() = default;
    platform::proc::UniqueFd handle_;
    std::filesystem::path path_;
};

// A short, stable name for a text (a path), for file names of ours.
std::string name_hash(std::string_view text);

// A folder of one call's own under the temporary folder (mode 0700), for a child's TMPDIR;
// removed with everything in it when it goes, by handle, so that a link put inside leads
// the removal nowhere. Named `kestrova-check-<pid>-<six characters>` and locked while the call
// lives, so that one left by a program that died is removed by the next `make` (of whatever
// process of this user): only such a folder of this user whose program is gone and whose lock
// no one holds.
class PrivateTemp {
  public:
    // Fails with the errno of the making.
    static std::expected<PrivateTemp, int> make();
    PrivateTemp(PrivateTemp&& other) noexcept;
    PrivateTemp& operator=(PrivateTemp&&) = delete;
    ~PrivateTemp();

    const std::filesystem::path& path() const { return path_; }
    int handle() const { return handle_.get(); }

  private:
    PrivateTemp() = default;
    platform::proc::UniqueFd parent_;
    platform::proc::UniqueFd lock_;  // holds the folder's lock
    platform::proc::UniqueFd handle_;
    std::string name_;
    std::filesystem::path path_;
};

// Removes the entry `name` of the folder `dir` with everything beneath it, however a child
// left it: no link is followed, each folder of ours is made searchable and writable again
// before it is entered (a mode-000 folder does not stop it), no descriptor is held per level
// (it climbs back through "..", checked to be the folder it came from, so a tree deeper than
// the open-file limit goes too), and a name it cannot remove is passed, never tried again.
// Whether the entry is gone.
bool remove_whole(int dir, const std::string& name);

// Whether a version-control system takes an entry of this name for a repository or the checkout
// of one, whatever it is (a folder, a file or a link): git's `.git`, Mercurial's `.hg`,
// Jujutsu's `.jj`, Subversion's `.svn`, Bazaar's `.bzr`, Darcs' `_darcs`, Pijul's `.pijul`,
// Fossil's `.fslckout` and `_FOSSIL_`. Each runs commands its settings there name (git's
// `core.fsmonitor`, Mercurial's hooks and extensions) in a later command below it.
bool is_repository_name(std::string_view name);

// What remove_leftovers removed, by path relative to the walked folder.
struct Leftovers {
    std::vector<std::string> repositories;  // folders ("" for the top) where one was removed
    std::vector<std::string> unrunnable;    // build scripts and linker outputs
};

// Walks the folder `top` as remove_whole does, entering no other file system, and removes at
// any depth every entry is_repository_name names and the HEAD of every folder laid out as a
// bare repository; and what a failed link leaves for the user's own next build to trip on:
// a build script's program without its execute bit (cargo's fingerprint says it is built, so
// every later build fails to run it) and mold's half-written `.mold-*` outputs.
Leftovers remove_leftovers(int top);

// The words for a checker's entry of what was removed after it: the places where a repository
// was (`repositories_at`, as the answers name them) and the leftovers of failed links
// (`unrunnable`, likewise); none when nothing was.
std::optional<std::string> leftovers_note(const std::vector<std::string>& repositories_at,
                                          const std::vector<std::string>& unrunnable);

// Whether checker children are confined here: the kernel offers Landlock, and, for a checker
// that renames files from one folder to another (rustc puts its metadata in place so), a
// version that allows that beneath the grants (the first refuses it everywhere).
bool can_confine(bool renames_across_folders);

// A folder or file granted by its handle, never by its path text.
struct HandleGrant {
    int handle;
    unsigned access;  // platform::landlock::Access
};

// The rule set of a checker child: the system folders (shell::system_rules), the workspace
// root by its handle (read only), the toolchain's folders and files, what the check writes
// (its outputs and the private temporary folder) and what the checker looks up above the
// workspace (`reads`: project files, node_modules folders, a workspace root cargo names), by
// their handles. The reason when it cannot be made.
std::expected<platform::landlock::Ruleset, std::string> checker_rules(
    int root_handle, const Toolchain& toolchain, const std::vector<HandleGrant>& writes,
    const std::vector<HandleGrant>& reads = {});

// Test switch: run the checkers as on a kernel without Landlock. Gives the switch's old value.
bool set_without_landlock(bool on);

}  // namespace kestrova::tools::diagnostics
