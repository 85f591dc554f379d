#include "agent_tools/libraries/git/confine.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "agent_tools/libraries/git/repository.h"
#include "agent_tools/libraries/shell/confine.h"
#include "agent_tools/libraries/shell/file_stamp.h"
#include "agent_tools/libraries/shell/runner.h"
#include "platform/env.h"
#include "platform/os.h"
#include "platform/proc.h"
#include "platform/text.h"

namespace kestrova::tools::git {
namespace {

namespace fs = std::filesystem;
namespace landlock = platform::landlock;

constexpr std::chrono::milliseconds kProbeTimeout{10000};
constexpr std::size_t kProbeCap = 1024 * 1024;
// As deep as git itself follows includes.
constexpr int kMaxIncludeDepth = 10;
constexpr std::size_t kMaxUserFiles = 64;
constexpr std::string_view kUnconfinable =
    "git_read: cannot confine git (the system folders cannot be granted)";

// A git run of our own that reads nothing of any project: in "/", with none of our GIT_*
// variables and no system config.
ToolResult<shell::CommandOutput> probe(const fs::path& program, std::vector<std::string> args) {
    shell::ChildSetup setup;
    setup.boxed = true;
    setup.toolchain_env = {std::string(kGitOwnEnv)};
    auto env = base_env(std::nullopt, "/");
    setup.env_remove = std::move(env.remove);
    setup.env_set = std::move(env.set);
    return shell::run_inner(program.string(), args, "/", kProbeTimeout, kProbeCap, std::nullopt,
                            setup);
}

// The program interpreter an ELF file names (PT_INTERP), read from the file itself.
template <typename Ehdr, typename Phdr>
std::optional<fs::path> interpreter_of(int fd) {
    Ehdr eh{};
    if (::pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh)) return std::nullopt;
    if (eh.e_phentsize != sizeof(Phdr) || eh.e_phnum > 4096) return std::nullopt;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Phdr ph{};
        const off_t at = static_cast<off_t>(eh.e_phoff + i * sizeof(Phdr));
        if (::pread(fd, &ph, sizeof ph, at) != static_cast<ssize_t>(sizeof ph)) return std::nullopt;
        if (ph.p_type != PT_INTERP || ph.p_filesz == 0 || ph.p_filesz > 4096) continue;
        std::string text(ph.p_filesz, '\0');
        if (::pread(fd, text.data(), text.size(), static_cast<off_t>(ph.p_offset)) !=
            static_cast<ssize_t>(text.size()))
            return std::nullopt;
        text.resize(std::strlen(text.c_str()));
        if (text.empty()) return std::nullopt;
        return fs::path(text);
    }
    return std::nullopt;
}

std::optional<fs::path> loader_of(const fs::path& program) {
    platform::proc::UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    unsigned char ident[EI_NIDENT] = {};
    if (::pread(fd.get(), ident, sizeof ident, 0) != EI_NIDENT ||
        std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return std::nullopt;
    if (ident[EI_CLASS] == ELFCLASS64) return interpreter_of<Elf64_Ehdr, Elf64_Phdr>(fd.get());
    if (ident[EI_CLASS] == ELFCLASS32) return interpreter_of<Elf32_Ehdr, Elf32_Phdr>(fd.get());
    return std::nullopt;
}

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<GitInstall> find_git(const std::optional<std::string>& path) {
    const std::string path_value =
        path ? *path
             : platform::os::get("PATH").value_or(std::string(platform::proc::kDefaultPath));
    // Relative entries are taken from "/", never from a folder of the project.
    auto found = platform::proc::find_program("git", path_value, "/");
    if (!found) return std::nullopt;
    std::error_code ec;
    fs::path program = fs::canonical(*found, ec);
    if (ec) return std::nullopt;

    static std::mutex m;
    static std::map<fs::path, GitInstall> known;
    {
        std::lock_guard lock(m);
        if (auto it = known.find(program); it != known.end()) return it->second;
    }
    GitInstall git{program, {}, loader_of(program)};
    auto asked = probe(program, {"--exec-path"});
    if (asked && asked->exit_code == 0) {
        const std::string text(platform::text::trim_unicode(asked->stdout_text));
        if (!text.empty()) git.exec_path = fs::canonical(text, ec);
        if (ec) git.exec_path.clear();
    }
    // Kept only once known: a probe that failed is asked again by the next call.
    if (git.exec_path.empty()) return git;
    std::lock_guard lock(m);
    known.emplace(program, git);
    return git;
}

namespace {

// One listing of the user's files and every path it looked at, as it was just before.
struct UserFiles {
    std::vector<fs::path> files;
    shell::StampedFiles looked_at;
    // False when a git of the listing could not run, timed out or was killed: its answer says
    // nothing of the files, so it is not kept.
    bool complete = true;

    bool still_holds() const { return shell::stamps_hold(looked_at); }
};

UserFiles list_user_files(const GitInstall& git, const std::string& home, std::string xdg) {
    if (xdg.empty() && !home.empty()) xdg = (fs::path(home) / ".config").string();

    UserFiles found;
    std::set<fs::path> stamped;
    // Each path is stamped before it is judged or read: a change after that shows at the next
    // call, never goes unseen.
    auto look_at = [&](const fs::path& p) {
        if (stamped.insert(p).second) found.looked_at.emplace_back(p, shell::stamp_of(p));
    };
    auto& out = found.files;
    std::set<fs::path> seen;
    auto add = [&](const fs::path& p) {
        look_at(p);
        if (out.size() >= kMaxUserFiles || !regular_file(p) || !seen.insert(p).second) return false;
        out.push_back(p);
        return true;
    };
    std::vector<std::pair<fs::path, int>> configs;
    if (!home.empty()) configs.emplace_back(fs::path(home) / ".gitconfig", 0);
    if (!xdg.empty()) {
        configs.emplace_back(fs::path(xdg) / "git/config", 0);
        add(fs::path(xdg) / "git/ignore");
        add(fs::path(xdg) / "git/attributes");
    }
    while (!configs.empty()) {
        auto [file, depth] = configs.back();
        configs.pop_back();
        if (!add(file)) continue;
        auto listed = probe(git.program,
                            {"config", "--file", file.string(), "--no-includes", "--list", "-z"});
        if (!listed || listed->timed_out || !listed->exit_code) found.complete = false;
        if (!listed || listed->exit_code != 0) continue;
        for (const auto& e : config_entries(listed->stdout_text, false)) {
            if (e.name == "core.excludesfile" || e.name == "core.attributesfile") {
                if (auto p = config_path(e.value, {}, home)) add(*p);
            }
        }
        if (depth + 1 >= kMaxIncludeDepth) continue;
        for (auto& inc : included_files(listed->stdout_text, file, home))
            configs.emplace_back(std::move(inc), depth + 1);
    }
    return found;
}

}  // namespace

std::vector<fs::path> user_config_files(const GitInstall& git) {
    const std::string home = platform::os::get("HOME").value_or("");
    const std::string xdg = platform::os::get("XDG_CONFIG_HOME").value_or("");

    // Listing the files runs git once per config file, on every call; the answer depends only on
    // the files looked at, so it is kept while each of them (or its absence) stays as it was.
    using Key = std::tuple<fs::path, std::string, std::string>;
    static std::mutex m;
    static std::map<Key, UserFiles> known;
    Key key{git.program, home, xdg};
    {
        std::lock_guard lock(m);
        if (auto it = known.find(key); it != known.end() && it->second.still_holds())
            return it->second.files;
    }
    UserFiles found = list_user_files(git, home, xdg);
    std::vector<fs::path> files = found.files;
    std::lock_guard lock(m);
    if (found.complete) {
        known.insert_or_assign(std::move(key), std::move(found));
    } else {
        known.erase(key);
    }
    return files;
}

std::expected<std::optional<landlock::Ruleset>, std::string> child_rules(
    int root_fd, int extra_read_fd, const GitInstall* git,
    const std::vector<fs::path>& config_files) {
    if (landlock::abi_version() == 0) return std::optional<landlock::Ruleset>();
    auto failed = [](std::string_view what, int err) {
        return std::unexpected(fmt::format("git_read: cannot confine git ({}: {})", what,
                                           platform::os::error_text(err)));
    };
    auto rules = shell::system_rules(false);
    if (!rules) return std::unexpected(std::string(kUnconfinable));
    if (auto ok = rules->allow(root_fd, landlock::Read); !ok)
        return failed("the project", ok.error());
    if (extra_read_fd >= 0) {
        if (auto ok = rules->allow(extra_read_fd, landlock::Read); !ok)
            return failed("its working folder", ok.error());
    }
    const unsigned run = landlock::Read | landlock::Execute;
    if (git) {
        if (auto ok = rules->allow_path(git->program, run); !ok)
            return failed(git->program.string(), ok.error());
        // A dynamically linked program starts only when its loader may be executed too.
        if (git->loader) {
            if (auto ok = rules->allow_path(*git->loader, run); !ok && ok.error() != ENOENT)
                return failed(git->loader->string(), ok.error());
        }
        if (!git->exec_path.empty()) {
            if (auto ok = rules->allow_path(git->exec_path, run); !ok && ok.error() != ENOENT)
                return failed(git->exec_path.string(), ok.error());
        }
    }
    // The user's own files: one by one, never their folder. One that went away meanwhile is
    // simply not granted.
    for (const auto& file : config_files) {
        if (auto ok = rules->allow_path(file, landlock::Read); !ok && ok.error() != ENOENT)
            return failed(file.string(), ok.error());
    }
    return std::optional<landlock::Ruleset>(std::move(*rules));
}

}  // namespace kestrova::tools::git
