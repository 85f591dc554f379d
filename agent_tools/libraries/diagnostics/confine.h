#pragma once

// What a type checker's child may reach: the workspace, the system folders and the checker's
// own toolchain (where node and the TypeScript compiler, or cargo and rustup, really live), put
// into a Landlock rule set (platform/landlock.h) that the child enforces before it starts.
// Whatever a project file names (a tsBuildInfoFile, an include pattern, a cargo target folder,
// a build script's paths), and whatever folder is swapped for a link during the call, the
// child then reads and writes nothing else.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
// them in is narrowed.
class Bounds {
  public:
    Bounds(const std::filesystem::path& root_name, const std::filesystem::path& real_root);

    // Whether `folder` is one of the bounds or lies above one.
    bool too_wide(const std::filesystem::path& folder) const;
    // Whether `path` is the workspace root or lies beneath it.
    bool in_workspace(const std::filesystem::path& path) const;
    // The user's home, as the environment names it ("" when unset).
    const std::filesystem::path& home() const { return home_; }

  private:
    std::vector<std::filesystem::path> workspace_;
    std::vector<std::filesystem::path> kept_;
    std::filesystem::path home_;
};

// What a checker child may reach besides the system folders and the workspace.
struct Toolchain {
    std::vector<std::filesystem::path> run;    // read and execute
    std::vector<std::filesystem::path> read;   // read
    std::vector<std::filesystem::path> cache;  // read and write
    std::vector<std::filesystem::path> build;  // read, write and execute

    // The folder a program runs from, taken from where the PATH names it and where it really
    // lives: `<prefix>` for a `<prefix>/bin/<program>` (with `widen`: a node install, a
    // cargo home, a package), else the folder holding it; the file alone when that folder
    // is too wide. Nothing for a program the PATH finds in the workspace, or that lives there:
    // the project controls where that leads.
    void add_program(const Placed& program, bool widen, const Bounds& bounds, bool execute);
};

// node, from its install prefix, and a compiler found on the PATH (read only: node runs it).
Toolchain node_toolchain(const std::optional<Placed>& node, const std::optional<Placed>& tsc,
                         const Bounds& bounds);

// cargo; of the rustup and cargo homes ($RUSTUP_HOME and $CARGO_HOME, else ~/.rustup and
// ~/.cargo) the toolchains, the programs and the settings (never the registry tokens); cargo's
// download caches (its registry and git folders, made when missing, and its lock files); and a
// build folder the user set in $CARGO_TARGET_DIR (made when missing).
Toolchain cargo_toolchain(const std::optional<Placed>& cargo, const Bounds& bounds);

// A folder of one call's own under the temporary folder (mode 0700), for a child's TMPDIR;
// removed with everything in it when it goes, by handle, so that a link put inside leads
// the removal nowhere.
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
    platform::proc::UniqueFd handle_;
    std::string name_;
    std::filesystem::path path_;
};

// Whether checker children are confined here: the kernel offers Landlock, and, for a checker
// that renames files from one folder to another (rustc puts its metadata in place so), a
// version that allows that beneath the grants (the first refuses it everywhere).
bool can_confine(bool renames_across_folders);

// The rule set of a checker child: the system folders (shell::system_rules), the workspace
// root by its handle (read and write; with `run_in_root` also execute, for the build scripts
// cargo builds there), the toolchain's folders, and the private temporary folder (-1 for none).
// The reason when it cannot be made.
std::expected<platform::landlock::Ruleset, std::string> checker_rules(int root_handle,
                                                                      bool run_in_root,
                                                                      const Toolchain& toolchain,
                                                                      int temp_handle);

// Test switch: run the checkers as on a kernel without Landlock.
void set_without_landlock(bool on);

}  // namespace kestrova::tools::diagnostics
