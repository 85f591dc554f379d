#pragma once

// What git_read lets through: read-only verbs only, no option that writes, runs another
// program or reads outside the repository, and a fixed prefix that keeps git from paging,
// taking locks or colouring its output.

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::tools::git {

inline constexpr std::array<std::string_view, 33> kReadOnlyVerbs = {
    "log",         "show",         "diff",       "status",        "blame",        "annotate",
    "shortlog",    "describe",     "grep",       "rev-parse",     "rev-list",     "ls-files",
    "ls-tree",     "cat-file",     "name-rev",   "merge-base",    "for-each-ref", "show-ref",
    "show-branch", "cherry",       "range-diff", "whatchanged",   "diff-tree",    "diff-files",
    "diff-index",  "check-ignore", "check-attr", "count-objects", "reflog",       "branch",
    "tag",         "stash",        "worktree"};

inline constexpr std::array<std::string_view, 7> kRefusedLongOptions = {
    "--output",   "--ext-diff", "--no-index", "--open-files-in-pager",
    "--contents", "--git-dir",  "--work-tree"};

inline constexpr std::array<std::string_view, 17> kTagWriteFlags = {"-a",
                                                                    "-s",
                                                                    "-u",
                                                                    "-f",
                                                                    "-d",
                                                                    "-m",
                                                                    "-F",
                                                                    "-e",
                                                                    "--annotate",
                                                                    "--sign",
                                                                    "--local-user",
                                                                    "--force",
                                                                    "--delete",
                                                                    "--message",
                                                                    "--file",
                                                                    "--edit",
                                                                    "--create-reflog"};

inline constexpr std::array<std::string_view, 19> kBranchWriteFlags = {"-d",
                                                                       "-D",
                                                                       "-m",
                                                                       "-M",
                                                                       "-c",
                                                                       "-C",
                                                                       "-f",
                                                                       "-u",
                                                                       "-t",
                                                                       "--delete",
                                                                       "--move",
                                                                       "--copy",
                                                                       "--force",
                                                                       "--set-upstream-to",
                                                                       "--unset-upstream",
                                                                       "--edit-description",
                                                                       "--track",
                                                                       "--no-track",
                                                                       "--create-reflog"};

inline constexpr std::array<std::string_view, 6> kPrefix = {
    "--no-pager", "--no-optional-locks", "-c", "color.ui=never", "-c", "core.quotepath=off"};

// The read-only verbs joined with ", ".
std::string allowed_verbs();

// The whole argument list for git, or the refusal text.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> build_argv(
    std::string_view verb, const std::vector<std::string>& args);

[[nodiscard]] std::expected<void, std::string> refuse_writes(
    std::string_view verb, const std::vector<std::string>& args,
    std::span<const std::string_view> flags);

}  // namespace kestrova::tools::git
