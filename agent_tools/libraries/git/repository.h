#pragma once

// Which repository a git_read call reads, found through directory handles before git starts,
// and the environment that keeps git on it and keeps it from running any program the
// repository names.
//
// git finds its repository by the text of its working directory, climbing until it meets a
// `.git`; a `.git` file, or `core.worktree`, may send it anywhere. So the repository is found
// here instead, from the handle of the folder the call runs in up to the workspace root: its
// top folder and its git folder must lie inside the workspace, and git is then told exactly
// where they are (GIT_DIR, GIT_WORK_TREE), so that it looks nowhere else.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::tools::git {

inline constexpr std::string_view kOutside = "git_read: the repository lies outside the project";

struct Repository {
    std::filesystem::path top;  // the work tree's top folder; empty for a bare repository
    std::string git_dir;        // as git is given it (GIT_DIR)
};

// The repository holding the folder the call runs in: `cwd_fd` is a handle on it (opened
// beneath the root) and `cwd` its real location; `root_fd` and `real_root` are the workspace
// root's. None when neither that folder nor any folder above it, up to the file system's top,
// is in a repository. Refused with kOutside when the repository found, or its git folder,
// lies outside the root (a `.git` file or link pointing outside, a workspace below another
// repository's top, or a folder moved out of the root during the walk).
[[nodiscard]] std::expected<std::optional<Repository>, std::string> find(
    int root_fd, const std::filesystem::path& real_root, int cwd_fd,
    const std::filesystem::path& cwd);

// The variables every git child gets: ours scrubbed of every GIT_* name (returned in
// `remove`), no system-wide config or attributes, no prompt, no transport, discovery stopped
// at `ceiling`, and the repository pinned when there is one.
struct GitEnv {
    std::vector<std::string> remove;
    std::vector<std::pair<std::string, std::string>> set;
};
[[nodiscard]] GitEnv base_env(const std::optional<Repository>& repo,
                              const std::filesystem::path& ceiling);

// The GIT_CONFIG_COUNT/KEY/VALUE overrides for every key that names a program or hook:
// the fixed ones, and for every driver or scoped helper named in `repo_keys` (the key names
// of the repository's own config, as `git config --name-only --list` gives them) one that
// runs nothing.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> config_overrides(
    const std::vector<std::string>& repo_keys);

// The key names of the repository's own config (scopes "local" and "worktree", includes
// followed) out of `git config --show-scope --name-only --list -z`.
[[nodiscard]] std::vector<std::string> repository_keys(std::string_view listing);

// The key names out of `git config --file … --name-only --list -z` ("name\0" each).
[[nodiscard]] std::vector<std::string> listed_names(std::string_view listing);

// The paths of the submodules (gitlinks) out of `git ls-files --stage -z`.
[[nodiscard]] std::vector<std::string> gitlink_paths(std::string_view listing);

// The config files of the repository's submodules that lie where git keeps them: below the
// common git folder's `modules` folder (nested ones included), and in a submodule folder's own
// `.git` folder (and its `modules`) for each of `gitlinks` below `top`. At most `limit`.
[[nodiscard]] std::vector<std::filesystem::path> submodule_configs(
    const std::filesystem::path& cwd, const Repository& repo,
    const std::vector<std::string>& gitlinks, std::size_t limit);

}  // namespace kestrova::tools::git
