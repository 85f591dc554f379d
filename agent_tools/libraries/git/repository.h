#pragma once

// Which repository a git_read call reads, found through directory handles before git starts,
// and the environment that keeps git on it and keeps it from running any program the
// repository names.
//
// git finds its repository by the text of its working directory, climbing until it meets a
// `.git`; a `.git` file, or `core.worktree`, may send it anywhere. So the repository is found
// here instead, from the handle of the folder the call runs in up to the workspace root: its
// top folder and its git folder must lie inside the workspace, and so must everything git reads
// through the git folder (its common folder, object stores, refs); git is then told exactly
// where they are (GIT_DIR, GIT_WORK_TREE, relative to the folder it runs in), so that it looks
// nowhere else.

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
    // The real location of the work tree's top folder; empty when there is none (a call in a
    // git folder).
    std::filesystem::path top;
    // The real location of the git folder (or of a `.git` file that git is to refuse itself).
    std::filesystem::path git_dir;
};

// The repository holding the folder the call runs in: `cwd_fd` is a handle on it (opened
// beneath the root) and `cwd` its real location; `root_fd` and `real_root` are the workspace
// root's. None when neither that folder nor any folder above it, up to the file system's top,
// is in a repository. Refused with kOutside when the repository found, or its git folder, or
// what git reads through it (`git_dir_inside`), lies outside the root (a `.git` file or link
// pointing outside, a workspace below another repository's top, or a folder moved out of the
// root during the walk).
[[nodiscard]] std::expected<std::optional<Repository>, std::string> find(
    int root_fd, const std::filesystem::path& real_root, int cwd_fd,
    const std::filesystem::path& cwd);

// The repository a folder holds as its own through its `.git` entry (a submodule's folder):
// `dir` is a handle on it beneath the root, `text` its real location. None when it has no
// `.git` git would take; kOutside as for `find`.
[[nodiscard]] std::expected<std::optional<Repository>, std::string> own_repository(
    int root_fd, const std::filesystem::path& real_root, int dir,
    const std::filesystem::path& text);

// Whether the real location of `target` (a folder or a file; it need not exist) lies inside the
// root, checked again through handles.
[[nodiscard]] bool inside(int root_fd, const std::filesystem::path& real_root,
                          const std::filesystem::path& target);

// Whether what git reads through the git folder `git_dir` stays inside the root: the folder,
// every link among its entries (HEAD, objects, refs, index, ...), the common folder its
// `commondir` names (and that one's entries), and every object store its
// `objects/info/alternates` names, theirs too as deep as git follows them.
[[nodiscard]] bool git_dir_inside(int root_fd, const std::filesystem::path& real_root,
                                  const std::filesystem::path& git_dir);

// The common git folder of `git_dir`: the one its `commondir` file names, or itself.
[[nodiscard]] std::filesystem::path common_dir(const std::filesystem::path& git_dir);

// The git folders of submodules kept below the common git folder's `modules` folder (nested ones
// included). At most `limit`.
[[nodiscard]] std::vector<std::filesystem::path> module_git_dirs(
    const std::filesystem::path& common, std::size_t limit);

// The variables every git child gets: ours scrubbed of every GIT_* name (returned in
// `remove`), no system-wide config or attributes, no prompt, no transport, discovery stopped
// at `ceiling`, and the repository pinned when there is one: its git folder and work tree given
// relative to `cwd`, the real location of the folder git runs in (which it gets as a handle),
// so that no text leads git through a folder renamed since it was checked.
struct GitEnv {
    std::vector<std::string> remove;
    std::vector<std::pair<std::string, std::string>> set;
};
[[nodiscard]] GitEnv base_env(const std::optional<Repository>& repo,
                              const std::filesystem::path& ceiling,
                              const std::filesystem::path& cwd = {});

// `target` relative to `from` (both real locations), "." for the same folder.
[[nodiscard]] std::string relative_to(const std::filesystem::path& target,
                                      const std::filesystem::path& from);

// The GIT_CONFIG_COUNT/KEY/VALUE overrides for every key that names a program or hook:
// the fixed ones, and for every driver, viewer or scoped helper named in `repo_keys` (the key
// names of the repository's own configs, as `git config --list` gives them) one that runs
// nothing.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> config_overrides(
    const std::vector<std::string>& repo_keys);

// One entry of `git config [--show-scope] --list -z`.
struct ConfigEntry {
    std::string scope;  // empty without --show-scope
    std::string name;   // section and variable in lower case, as git gives them
    std::string value;
};
// The entries of such a listing: "[scope\0]name\nvalue\0" each ("name\0" for a key without
// a value).
[[nodiscard]] std::vector<ConfigEntry> config_entries(std::string_view listing, bool scoped);

// A path a config names: "~/" from `home`, a relative one from `base` (none when `base` is
// empty). None for a form not followed here ("~user/", "%(prefix)/").
[[nodiscard]] std::optional<std::filesystem::path> config_path(const std::string& value,
                                                               const std::filesystem::path& base,
                                                               const std::string& home);

// The config files that the listing of `file` (`git config --file <file> --no-includes --list
// -z`) includes: include.path and every includeIf.<condition>.path, whatever the condition.
[[nodiscard]] std::vector<std::filesystem::path> included_files(std::string_view listing,
                                                                const std::filesystem::path& file,
                                                                const std::string& home);

// The paths of the submodules (gitlinks) out of `git ls-files --stage -z`.
[[nodiscard]] std::vector<std::string> gitlink_paths(std::string_view listing);

// The first argument of `diff` (an option's word excepted, before "--") that, as a path taken
// from `cwd`, lies outside the root by its text or by its real location: git compares two such
// paths as plain files when one of them lies outside the repository.
[[nodiscard]] std::optional<std::string> diff_path_outside(const std::vector<std::string>& args,
                                                           const std::filesystem::path& cwd,
                                                           const std::filesystem::path& real_root);

}  // namespace kestrova::tools::git
