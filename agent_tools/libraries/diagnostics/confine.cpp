#include "agent_tools/libraries/diagnostics/confine.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agent_tools/libraries/filesystem/fs_util.h"
#include "agent_tools/libraries/shell/confine.h"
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
    // Cargo keeps the tokens of its registries in its home: never granted with it.
    if (const fs::path cargo_home = tool_home("CARGO_HOME", home_, ".cargo"); !cargo_home.empty()) {
        keep(cargo_home / "credentials.toml");
        keep(cargo_home / "credentials");
    }
    std::error_code ec;
    keep(fs::temp_directory_path(ec));
    keep("/tmp");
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

void Toolchain::add_program(const Placed& program, bool widen, const Bounds& bounds, bool execute) {
    auto& into = execute ? run : read;
    if (bounds.in_workspace(program.given) || bounds.in_workspace(program.real)) return;
    for (const fs::path* at : {&program.given, &program.real}) {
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
    // Where rustup installs it, the program's folder alone (its prefix, cargo's home, holds
    // the registry tokens); elsewhere the prefix of a standalone install.
    if (cargo) t.add_program(*cargo, true, bounds, true);
    // Folders of the workspace are granted by its handle; one named here by text could lead
    // anywhere by the time it is made or granted.
    auto usable = [&](const fs::path& dir) {
        return !dir.empty() && !bounds.too_wide(dir) && !bounds.in_workspace(dir);
    };
    auto add = [&](std::vector<fs::path>& into, const fs::path& path) {
        if (usable(path)) into.push_back(path);
    };
    const fs::path rustup_home = tool_home("RUSTUP_HOME", bounds.home(), ".rustup");
    const fs::path cargo_home = tool_home("CARGO_HOME", bounds.home(), ".cargo");
    if (!rustup_home.empty()) {
        add(t.run, rustup_home / "toolchains");
        add(t.read, rustup_home / "settings.toml");
    }
    if (cargo_home.empty()) return t;
    add(t.run, cargo_home / "bin");
    for (const char* config : {"config.toml", "config"}) add(t.read, cargo_home / config);
    std::error_code ec;
    if (fs::is_directory(cargo_home, ec) && usable(cargo_home / "registry")) {
        // Cargo unpacks and fetches the crates a project needs into these; made here when
        // missing, since cargo's home itself is not writable. Its lock files are granted when
        // there; without them cargo goes on unlocked.
        for (const char* cache : {"registry", "git"}) {
            fs::create_directory(cargo_home / cache, ec);
            add(t.cache, cargo_home / cache);
        }
        for (const char* lock : {".package-cache", ".package-cache-mutate"}) {
            add(t.cache, cargo_home / lock);
        }
    }
    // A build folder the user chose for every project: build scripts are built and run there.
    if (const fs::path target = env_path("CARGO_TARGET_DIR"); usable(target)) {
        fs::create_directories(target, ec);
        t.build.push_back(target);
    }
    return t;
}

std::expected<PrivateTemp, int> PrivateTemp::make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    PrivateTemp temp;
    temp.parent_.reset(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!temp.parent_) return std::unexpected(errno);
    std::string path = (base / "kestrova-check-XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) return std::unexpected(errno);
    temp.path_ = path;
    temp.name_ = temp.path_.filename().string();
    temp.handle_.reset(::openat(temp.parent_.get(), temp.name_.c_str(),
                                O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!temp.handle_) return std::unexpected(errno);
    return temp;
}

PrivateTemp::PrivateTemp(PrivateTemp&& other) noexcept
    : parent_(std::move(other.parent_)),
      handle_(std::move(other.handle_)),
      name_(std::exchange(other.name_, {})),
      path_(std::exchange(other.path_, {})) {}

PrivateTemp::~PrivateTemp() {
    if (parent_ && !name_.empty()) files::remove_tree_at(parent_.get(), name_);
}

bool can_confine(bool renames_across_folders) {
    if (g_without_landlock.load()) return false;
    const int abi = landlock::abi_version();
    // The first version refuses every rename and link from one folder to another, which
    // rustc needs to put its metadata in place; tsc writes its files where they go.
    return abi >= (renames_across_folders ? 2 : 1);
}

std::expected<landlock::Ruleset, std::string> checker_rules(int root_handle, bool run_in_root,
                                                            const Toolchain& toolchain,
                                                            int temp_handle) {
    auto rules = shell::system_rules(true);
    if (!rules) return std::unexpected("the system folders could not be granted");
    const unsigned rw = landlock::Read | landlock::Write;
    if (auto ok = rules->allow(root_handle, run_in_root ? rw | landlock::Execute : rw); !ok) {
        return std::unexpected(fmt::format("the workspace could not be granted: {}",
                                           platform::os::error_text(ok.error())));
    }
    if (temp_handle >= 0) {
        if (auto ok = rules->allow(temp_handle, rw); !ok) {
            return std::unexpected(fmt::format("its temporary folder could not be granted: {}",
                                               platform::os::error_text(ok.error())));
        }
    }
    struct Grant {
        const std::vector<fs::path>& paths;
        unsigned access;
    } const grants[] = {
        {toolchain.run, landlock::Read | landlock::Execute},
        {toolchain.read, landlock::Read},
        {toolchain.cache, rw},
        {toolchain.build, rw | landlock::Execute},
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
    return std::move(*rules);
}

void set_without_landlock(bool on) {
    g_without_landlock.store(on);
}

}  // namespace kestrova::tools::diagnostics
