#include "agent_tools/libraries/git/repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
// refuses larger ones too). Opened without waiting and judged by the open descriptor: what was
// seen as a file may have been swapped since for a pipe, which an ordinary open waits on.
std::optional<std::string> read_gitfile(int dir, const char* name) {
    platform::proc::UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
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
            return {Seen::Found, {text, *real}};
        }
    } else if (S_ISDIR(st.st_mode)) {
        platform::proc::UniqueFd git(
            ::openat(dir, ".git", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!git || !is_git_dir(git.get())) return {};  // git passes such a folder by too
        return {Seen::Found, {text, dot_git}};
    }
    if (!S_ISREG(st.st_mode)) return {};
    auto line = read_gitfile(dir, ".git");
    if (!line) return {};
    constexpr std::string_view kPrefix = "gitdir: ";
    if (!line->starts_with(kPrefix)) {
        // git refuses the file itself; it is given the file so that it says so.
        return {Seen::Found, {text, dot_git}};
    }
    fs::path target(line->substr(kPrefix.size()));
    if (target.is_relative()) target = text / target;
    auto real = core::real_location(target.lexically_normal());
    if (!real || !inside(root_fd, real_root, *real)) return {Seen::Outside, {}};
    return {Seen::Found, {text, *real}};
}

// Whether the git folder found may be read: a `.git` file git is to refuse is no folder.
bool checked(int root_fd, const fs::path& real_root, const Repository& repo) {
    struct stat st {};
    if (::lstat(repo.git_dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
    return git_dir_inside(root_fd, real_root, repo.git_dir);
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
        std::optional<Repository> found;
        if (seen.seen == Seen::Found) {
            found = std::move(seen.repo);
        } else if (is_git_dir(level.get())) {
            found = Repository{{}, text};
        }
        if (found) {
            if (!checked(root_fd, real_root, *found)) return std::unexpected(std::string(kOutside));
            return found;
        }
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

bool inside(int root_fd, const fs::path& real_root, const fs::path& target) {
    auto real = core::real_location(target);
    if (!real || !core::is_within(real_root, *real)) return false;
    // Again through handles: the deepest folder on the way that exists must open beneath the
    // root (a link swapped in meanwhile leads outside and fails).
    fs::path dir = *real;
    for (;;) {
        auto opened = shell::open_dir_beneath(root_fd, real_root, dir);
        if (opened) return true;
        if (opened.error() != ENOENT && opened.error() != ENOTDIR) return false;
        if (dir == real_root || !dir.has_relative_path()) return false;
        dir = dir.parent_path();
    }
}

namespace {

// The most a list git keeps in its folder (`commondir`, `objects/info/alternates`) is read to,
// and the most entries taken from it: real ones hold a line or a few.
constexpr std::uint64_t kMaxListFile = 1 << 20;
constexpr std::size_t kMaxListEntries = 10000;

// Every line of a small file that is not empty or a comment, read through its real location;
// none when there is no such file. Nothing when the file is there but cannot be read whole (not
// a regular file, larger than the cap, more entries than are checked): git would read what this
// could not, so the caller takes it to lead outside.
std::optional<std::vector<std::string>> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    auto text = platform::os::read_all(file, kMaxListFile);
    if (!text) {
        if (text.error() == ENOENT || text.error() == ENOTDIR) return out;
        return std::nullopt;
    }
    std::size_t pos = 0;
    while (pos < text->size()) {
        auto end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        std::string line = text->substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        if (out.size() == kMaxListEntries) return std::nullopt;
        out.push_back(std::move(line));
    }
    return out;
}

// Every entry of the folder that is a link leads inside.
bool links_inside(int root_fd, const fs::path& real_root, const fs::path& dir) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (it->is_symlink(ec) && !inside(root_fd, real_root, it->path())) return false;
    }
    return true;
}

// As deep as git follows alternates of alternates.
constexpr int kMaxAlternateDepth = 5;

bool objects_inside(int root_fd, const fs::path& real_root, const fs::path& objects, int depth) {
    if (!inside(root_fd, real_root, objects)) return false;
    const fs::path info = objects / "info";
    if (!inside(root_fd, real_root, info)) return false;
    const fs::path list = info / "alternates";
    if (!inside(root_fd, real_root, list)) return false;
    const auto entries = lines_of(list);
    if (!entries) return false;
    for (std::string entry : *entries) {
        // A C-quoted entry: without escapes it is the text between the quotes; with any, it
        // could spell a path other than it reads, and is taken to lead outside.
        if (entry.front() == '"') {
            if (entry.size() < 2 || entry.back() != '"' || entry.find('\\') != std::string::npos)
                return false;
            entry = entry.substr(1, entry.size() - 2);
        }
        fs::path store(entry);
        if (store.is_relative()) store = objects / store;
        store = store.lexically_normal();
        if (depth >= kMaxAlternateDepth) {
            if (!inside(root_fd, real_root, store)) return false;
            continue;
        }
        if (!objects_inside(root_fd, real_root, store, depth + 1)) return false;
    }
    return true;
}

}  // namespace

fs::path common_dir(const fs::path& git_dir) {
    auto lines = lines_of(git_dir / "commondir");
    if (!lines || lines->empty()) return git_dir;
    fs::path common(lines->front());
    if (common.is_relative()) common = git_dir / common;
    return common.lexically_normal();
}

bool git_dir_inside(int root_fd, const fs::path& real_root, const fs::path& git_dir) {
    if (!inside(root_fd, real_root, git_dir)) return false;
    if (!links_inside(root_fd, real_root, git_dir)) return false;
    // A `commondir` that cannot be read whole may name a folder anywhere.
    if (!lines_of(git_dir / "commondir")) return false;
    const fs::path common = common_dir(git_dir);
    if (common != git_dir) {
        if (!inside(root_fd, real_root, common)) return false;
        if (!links_inside(root_fd, real_root, common)) return false;
    }
    for (const char* entry : {"HEAD", "refs", "objects", "commondir", "index"}) {
        if (!inside(root_fd, real_root, git_dir / entry)) return false;
    }
    if (!inside(root_fd, real_root, common / "refs")) return false;
    return objects_inside(root_fd, real_root, common / "objects", 0);
}

std::expected<std::optional<Repository>, std::string> own_repository(int root_fd,
                                                                     const fs::path& real_root,
                                                                     int dir,
                                                                     const fs::path& text) {
    auto seen = look_at_dot_git(root_fd, real_root, dir, text);
    if (seen.seen == Seen::Outside) return std::unexpected(std::string(kOutside));
    if (seen.seen == Seen::Nothing) return std::optional<Repository>();
    if (!checked(root_fd, real_root, seen.repo)) return std::unexpected(std::string(kOutside));
    return std::optional<Repository>(std::move(seen.repo));
}

std::vector<fs::path> module_git_dirs(const fs::path& common, std::size_t limit) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(common / "modules", ec);
         !ec && it != fs::recursive_directory_iterator() && out.size() < limit; it.increment(ec)) {
        if (it->path().filename() == "config" && it->is_regular_file(ec))
            out.push_back(it->path().parent_path());
    }
    return out;
}

std::string relative_to(const fs::path& target, const fs::path& from) {
    fs::path rel = target.lexically_normal().lexically_relative(from.lexically_normal());
    return rel.empty() ? std::string(".") : rel.string();
}

GitEnv base_env(const std::optional<Repository>& repo, const fs::path& ceiling,
                const fs::path& cwd) {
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
        env.set.emplace_back("GIT_DIR", relative_to(repo->git_dir, cwd));
        if (!repo->top.empty()) env.set.emplace_back("GIT_WORK_TREE", relative_to(repo->top, cwd));
    }
    return env;
}

std::vector<std::pair<std::string, std::string>> config_overrides(
    const std::vector<std::string>& repo_keys) {
    // Empty values name no program: git then runs none (a pager, an askpass, a helper list,
    // a filter, a diff driver and a viewer all count an empty value as none; a merge driver
    // without a command fails). The signing programs get git's own defaults, so that a
    // signature can still be shown.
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
        // What `git help` would start: git's own manual format, and no viewer or browser.
        {"help.format", "man"},
        {"help.browser", ""},
        {"man.viewer", ""},
        {"web.browser", ""},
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
        } else if (section == "merge") {
            add(base + "driver", "");
        } else if (section == "man" || section == "browser") {
            add(base + "cmd", "");
            add(base + "path", "");
        } else if (section == "credential" && variable == "helper") {
            add(base + "helper", "");
        } else if (section == "gpg" && variable == "program") {
            add(base + "program", "");
        }
    }
    return out;
}

std::vector<ConfigEntry> config_entries(std::string_view listing, bool scoped) {
    std::vector<ConfigEntry> out;
    std::size_t pos = 0;
    auto next = [&]() -> std::optional<std::string_view> {
        if (pos >= listing.size()) return std::nullopt;
        auto end = listing.find('\0', pos);
        if (end == std::string_view::npos) end = listing.size();
        auto field = listing.substr(pos, end - pos);
        pos = end + 1;
        return field;
    };
    for (;;) {
        ConfigEntry e;
        if (scoped) {
            auto scope = next();
            if (!scope) break;
            e.scope = std::string(*scope);
        }
        auto field = next();
        if (!field) break;
        auto nl = field->find('\n');
        e.name = std::string(field->substr(0, nl));
        if (nl != std::string_view::npos) e.value = std::string(field->substr(nl + 1));
        if (!e.name.empty()) out.push_back(std::move(e));
    }
    return out;
}

std::optional<fs::path> config_path(const std::string& value, const fs::path& base,
                                    const std::string& home) {
    if (value.empty()) return std::nullopt;
    if (value == "~" || value.starts_with("~/")) {
        if (home.empty()) return std::nullopt;
        return fs::path(home) / value.substr(value.size() > 1 ? 2 : 1);
    }
    if (value.starts_with("~") || value.starts_with("%(")) return std::nullopt;
    if (fs::path(value).is_absolute()) return fs::path(value);
    if (base.empty()) return std::nullopt;
    return base / value;
}

std::vector<fs::path> included_files(std::string_view listing, const fs::path& file,
                                     const std::string& home) {
    std::vector<fs::path> out;
    for (const auto& e : config_entries(listing, false)) {
        const bool include = e.name == "include.path" ||
                             (e.name.starts_with("includeif.") && e.name.ends_with(".path"));
        if (!include) continue;
        if (auto p = config_path(e.value, file.parent_path(), home)) out.push_back(*p);
    }
    return out;
}

std::vector<std::string> gitlink_paths(std::string_view listing) {
    // "<mode> <object> <stage>\t<path>\0"
    std::vector<std::string> paths;
    std::size_t pos = 0;
    while (pos < listing.size()) {
        auto end = listing.find('\0', pos);
        if (end == std::string_view::npos) end = listing.size();
        std::string_view entry = listing.substr(pos, end - pos);
        pos = end + 1;
        if (!entry.starts_with("160000 ")) continue;
        auto tab = entry.find('\t');
        if (tab != std::string_view::npos) paths.emplace_back(entry.substr(tab + 1));
    }
    return paths;
}

std::optional<std::string> diff_path_outside(const std::vector<std::string>& args,
                                             const fs::path& cwd, const fs::path& real_root) {
    bool paths_only = false;
    for (const std::string& arg : args) {
        if (!paths_only && arg == "--") {
            paths_only = true;
            continue;
        }
        if (!paths_only && arg.starts_with('-')) continue;
        fs::path path(arg);
        if (path.is_relative()) path = cwd / path;
        path = path.lexically_normal();
        if (!core::is_within(real_root, path)) return arg;
        auto real = core::real_location(path);
        if (!real || !core::is_within(real_root, *real)) return arg;
    }
    return std::nullopt;
}

}  // namespace kestrova::tools::git
