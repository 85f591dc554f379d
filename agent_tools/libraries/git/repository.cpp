#include "agent_tools/libraries/git/repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "agent_tools/libraries/shell/policy.h"
#include "core/path.h"
#include "platform/env.h"
#include "platform/os.h"
#include "platform/proc.h"
#include "platform/text.h"

namespace kestrova::tools::git {
namespace {

namespace fs = std::filesystem;

// A git folder holds HEAD, and objects and refs (or a commondir file naming the folder that
// holds them, in a linked work tree's git folder): git's own test, as near as matters here.
bool is_git_dir(int dir) {
    struct stat st {};
    if (::fstatat(dir, "HEAD", &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return false;
    if (::fstatat(dir, "commondir", &st, 0) == 0 && S_ISREG(st.st_mode)) return true;
    return ::fstatat(dir, "objects", &st, 0) == 0 && S_ISDIR(st.st_mode) &&
           ::fstatat(dir, "refs", &st, 0) == 0 && S_ISDIR(st.st_mode);
}

bool is_git_dir_at(const fs::path& dir) {
    platform::proc::UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return fd && is_git_dir(fd.get());
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The first line of a `.git` file, read from its folder's handle (a few KiB at most: git
// refuses larger ones too).
std::optional<std::string> read_gitfile(int dir, const char* name) {
    platform::proc::UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[4096];
    while (text.size() < 64 * 1024) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    auto nl = text.find('\n');
    if (nl != std::string::npos) text.resize(nl);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

enum class Seen { Nothing, Found, Outside };

struct LevelResult {
    Seen seen = Seen::Nothing;
    Repository repo;
};

// Whether `target` (a real location) lies inside the root, checked again through handles.
bool inside(int root_fd, const fs::path& real_root, const fs::path& target) {
    auto real = core::real_location(target);
    if (!real || !core::is_within(real_root, *real)) return false;
    return shell::open_dir_beneath(root_fd, real_root, *real).has_value();
}

// What the folder `dir` (whose path is `text`) says through its `.git` entry.
LevelResult look_at_dot_git(int root_fd, const fs::path& real_root, int dir, const fs::path& text) {
    struct stat st {};
    if (::fstatat(dir, ".git", &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    const fs::path dot_git = text / ".git";
    if (S_ISLNK(st.st_mode)) {
        // git follows the link: where it leads must lie inside.
        auto real = core::real_location(dot_git);
        if (!real || !core::is_within(real_root, *real)) return {Seen::Outside, {}};
        if (::fstatat(dir, ".git", &st, 0) != 0) return {};
        if (S_ISDIR(st.st_mode)) {
            auto git = shell::open_dir_beneath(root_fd, real_root, *real);
            if (!git) return {Seen::Outside, {}};
            if (!is_git_dir(git->get())) return {};
            return {Seen::Found, {text, dot_git.string()}};
        }
    } else if (S_ISDIR(st.st_mode)) {
        platform::proc::UniqueFd git(
            ::openat(dir, ".git", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!git || !is_git_dir(git.get())) return {};  // git passes such a folder by too
        return {Seen::Found, {text, dot_git.string()}};
    }
    if (!S_ISREG(st.st_mode)) return {};
    auto line = read_gitfile(dir, ".git");
    if (!line) return {};
    constexpr std::string_view kPrefix = "gitdir: ";
    if (!line->starts_with(kPrefix)) {
        // git refuses the file itself; it is given the file so that it says so.
        return {Seen::Found, {text, dot_git.string()}};
    }
    fs::path target(line->substr(kPrefix.size()));
    if (target.is_relative()) target = text / target;
    if (!inside(root_fd, real_root, target)) return {Seen::Outside, {}};
    return {Seen::Found, {text, target.lexically_normal().string()}};
}

// Whether a repository holds the folder `dir` from above: a git folder, or a `.git` entry of
// any kind, in it or in any folder above it.
bool repository_above(fs::path dir) {
    for (;;) {
        struct stat st {};
        if (::lstat((dir / ".git").c_str(), &st) == 0) return true;
        if (is_git_dir_at(dir)) return true;
        fs::path parent = dir.parent_path();
        if (parent.empty() || parent == dir) return false;
        dir = std::move(parent);
    }
}

}  // namespace

std::expected<std::optional<Repository>, std::string> find(int root_fd, const fs::path& real_root,
                                                           int cwd_fd, const fs::path& cwd) {
    struct stat root_st {};
    if (::fstat(root_fd, &root_st) != 0) return std::unexpected(std::string(kOutside));
    platform::proc::UniqueFd level(::fcntl(cwd_fd, F_DUPFD_CLOEXEC, 3));
    if (!level) return std::unexpected(std::string(kOutside));
    fs::path text = cwd;
    for (;;) {
        struct stat st {};
        if (::fstat(level.get(), &st) != 0) return std::unexpected(std::string(kOutside));
        auto seen = look_at_dot_git(root_fd, real_root, level.get(), text);
        if (seen.seen == Seen::Outside) return std::unexpected(std::string(kOutside));
        if (seen.seen == Seen::Found) {
            // In the top folder itself git names its folder ".git", as it would have found it.
            if (text == cwd && seen.repo.git_dir == (text / ".git").string())
                seen.repo.git_dir = ".git";
            return std::optional<Repository>(std::move(seen.repo));
        }
        if (is_git_dir(level.get()))
            return std::optional<Repository>(Repository{{}, text == cwd ? "." : text.string()});
        if (same_file(st, root_st)) break;
        // Up through the handle: ".." of a real folder is its real parent, whatever names
        // have changed meanwhile.
        platform::proc::UniqueFd parent(
            ::openat(level.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat parent_st {};
        if (!parent || ::fstat(parent.get(), &parent_st) != 0 || same_file(parent_st, st)) {
            // The top of the file system without meeting the root: the folder was moved out.
            return std::unexpected(std::string(kOutside));
        }
        level = std::move(parent);
        fs::path up = text.parent_path();
        text = up.empty() || up == text ? text : std::move(up);
    }
    // Nothing inside; a repository above the root would hold the whole workspace.
    fs::path above = real_root.parent_path();
    if (!above.empty() && above != real_root && repository_above(above))
        return std::unexpected(std::string(kOutside));
    return std::optional<Repository>();
}

GitEnv base_env(const std::optional<Repository>& repo, const fs::path& ceiling) {
    GitEnv env;
    for (const std::string& entry : platform::os::block()) {
        std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        if (name.starts_with("GIT_")) env.remove.emplace_back(name);
    }
    env.set = {
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_ATTR_NOSYSTEM", "1"},
        {"GIT_TERMINAL_PROMPT", "0"},
        {"GIT_CEILING_DIRECTORIES", ceiling.string()},
        // No transport of any kind: a partial clone would otherwise fetch missing objects
        // through a remote (and its upload program) that the repository names.
        {"GIT_ALLOW_PROTOCOL", ""},
        {"GIT_NO_LAZY_FETCH", "1"},
    };
    if (repo) {
        env.set.emplace_back("GIT_DIR", repo->git_dir);
        if (!repo->top.empty()) env.set.emplace_back("GIT_WORK_TREE", repo->top.string());
    }
    return env;
}

std::vector<std::pair<std::string, std::string>> config_overrides(
    const std::vector<std::string>& repo_keys) {
    // Empty values name no program: git then runs none (a pager, an askpass, a helper list,
    // a filter and a diff driver all count an empty value as none). The signing programs get
    // git's own defaults, so that a signature can still be shown.
    std::vector<std::pair<std::string, std::string>> out = {
        {"core.fsmonitor", "false"},
        {"core.hooksPath", "/dev/null"},
        {"core.pager", ""},
        {"core.sshCommand", ""},
        {"core.askPass", ""},
        {"diff.external", ""},
        {"credential.helper", ""},
        {"gpg.program", "gpg"},
        {"gpg.openpgp.program", "gpg"},
        {"gpg.x509.program", "gpgsm"},
        {"gpg.ssh.program", "ssh-keygen"},
        {"gpg.ssh.defaultKeyCommand", ""},
    };
    auto add = [&](std::string key, std::string value) {
        for (const auto& [k, v] : out)
            if (k == key) return;
        out.emplace_back(std::move(key), std::move(value));
    };
    for (const std::string& key : repo_keys) {
        // section.subsection.variable, where only the subsection may hold dots.
        const auto first = key.find('.');
        const auto last = key.rfind('.');
        if (first == std::string::npos || last == first) continue;
        const std::string section = platform::text::ascii_lower(key.substr(0, first));
        const std::string name = key.substr(first + 1, last - first - 1);
        const std::string variable = platform::text::ascii_lower(key.substr(last + 1));
        const std::string base = section + "." + name + ".";
        if (section == "filter") {
            for (const char* v : {"clean", "smudge", "process"}) add(base + v, "");
            add(base + "required", "false");
        } else if (section == "diff") {
            add(base + "textconv", "");
            add(base + "command", "");
        } else if (section == "credential" && variable == "helper") {
            add(base + "helper", "");
        } else if (section == "gpg" && variable == "program") {
            add(base + "program", "");
        }
    }
    return out;
}

std::vector<std::string> listed_names(std::string_view listing) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < listing.size()) {
        auto end = listing.find('\0', pos);
        if (end == std::string_view::npos) end = listing.size();
        if (end > pos) names.emplace_back(listing.substr(pos, end - pos));
        pos = end + 1;
    }
    return names;
}

std::vector<std::string> gitlink_paths(std::string_view listing) {
    // "<mode> <object> <stage>\t<path>\0"
    std::vector<std::string> paths;
    for (const std::string& entry : listed_names(listing)) {
        if (!entry.starts_with("160000 ")) continue;
        auto tab = entry.find('\t');
        if (tab != std::string::npos) paths.push_back(entry.substr(tab + 1));
    }
    return paths;
}

namespace {

// Every file named `config` below `dir` (links not followed), up to `limit` in `out`.
void configs_below(const fs::path& dir, std::vector<fs::path>& out, std::size_t limit) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator() && out.size() < limit; it.increment(ec)) {
        if (it->path().filename() == "config" && it->is_regular_file(ec)) out.push_back(it->path());
    }
}

}  // namespace

std::vector<fs::path> submodule_configs(const fs::path& cwd, const Repository& repo,
                                        const std::vector<std::string>& gitlinks,
                                        std::size_t limit) {
    std::vector<fs::path> out;
    fs::path git_dir =
        fs::path(repo.git_dir).is_absolute() ? fs::path(repo.git_dir) : cwd / repo.git_dir;
    fs::path common = git_dir;
    if (auto link = platform::os::read_all(git_dir / "commondir")) {
        std::string text(platform::text::trim_unicode(*link));
        if (!text.empty()) common = fs::path(text).is_absolute() ? fs::path(text) : git_dir / text;
    }
    configs_below(common / "modules", out, limit);
    if (repo.top.empty()) return out;
    for (const std::string& path : gitlinks) {
        if (out.size() >= limit) break;
        const fs::path own = repo.top / path / ".git";
        struct stat st {};
        if (::lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (::lstat((own / "config").c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out.push_back(own / "config");
        configs_below(own / "modules", out, limit);
    }
    return out;
}

std::vector<std::string> repository_keys(std::string_view listing) {
    // "scope\0name\0" pairs.
    std::vector<std::string> keys;
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < listing.size()) {
        auto end = listing.find('\0', pos);
        if (end == std::string_view::npos) end = listing.size();
        fields.push_back(listing.substr(pos, end - pos));
        pos = end + 1;
    }
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        if (fields[i] == "local" || fields[i] == "worktree") keys.emplace_back(fields[i + 1]);
    }
    return keys;
}

}  // namespace kestrova::tools::git
