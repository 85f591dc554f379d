#pragma once

// The Landlock rule set a git child runs under (platform/landlock.h): it may read beneath the
// workspace root and the system folders, execute only git itself, its helper programs and the
// loader that starts them, and write nothing but /dev/null. Whatever a repository names (a
// pager, a man viewer, a merge driver, alternates or a work tree elsewhere) then cannot run,
// and nothing outside can be read, whatever path text git is given and whatever is renamed
// meanwhile.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/landlock.h"

namespace kestrova::tools::git {

// The variable of the user's environment that a git child keeps besides the box's common ones
// (platform/confine.h): where the user's own git configuration lives.
inline constexpr std::string_view kGitOwnEnv = "XDG_CONFIG_HOME";

// Where the git that runs lives: the program itself (an absolute path, so that the file run is
// the file granted), the folder of its helper programs (`git --exec-path`) and the dynamic
// loader named in the program (none for a static one).
struct GitInstall {
    std::filesystem::path program;
    std::filesystem::path exec_path;
    std::optional<std::filesystem::path> loader;
};

// The git found on `path` (a PATH list; the program's own PATH when absent), its exec path
// asked once per program and kept. None when no git is found there (the runner then says so).
[[nodiscard]] std::optional<GitInstall> find_git(const std::optional<std::string>& path);

// The user's own git configuration that git reads besides the repository's: ~/.gitconfig and
// the XDG git folder's config, ignore and attributes files, every file they include (whatever
// the include's condition) and the ignore and attributes files they name. Only files that
// exist. git dies when such a file exists but cannot be opened, so the child must read them.
// Listing them runs git once per config file; the answer is kept (per git, HOME and
// XDG_CONFIG_HOME) while every path it looked at keeps its inode, size, mode and time stamps, or
// stays absent.
[[nodiscard]] std::vector<std::filesystem::path> user_config_files(const GitInstall& git);

// The rule set for a git child: the system folders, beneath `root_fd` (the workspace root) and
// `extra_read_fd` (another folder to read, or -1) for reading, the user's `config_files` for
// reading, and `git` for running (nothing at all runs without it). None when the kernel offers no
// Landlock; the failure's text when it offers Landlock but the rule set cannot be made (the call is
// then refused: git never runs unconfined where it could be confined).
[[nodiscard]] std::expected<std::optional<platform::landlock::Ruleset>, std::string> child_rules(
    int root_fd, int extra_read_fd, const GitInstall* git,
    const std::vector<std::filesystem::path>& config_files);

}  // namespace kestrova::tools::git
