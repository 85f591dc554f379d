#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::core {

// Text-only path rules for file keys and workspace paths. Invalid UTF-8 in a
// path is read as U+FFFD. None of these touch the file system.

// The path as text with '\' turned into '/' and the extended-length prefix
// removed; "." and ".." segments and repeated slashes are kept.
std::string normalize_db_path(const std::filesystem::path& path);

// The path relative to `root` when it lies under it (the root followed by
// '/'), without leading '/'. A path outside the root comes back whole,
// normalised and without leading '/'.
std::string relative_path(const std::filesystem::path& path, const std::filesystem::path& root);

// Like relative_path, but none when the path does not lie under the root.
std::optional<std::string> try_relative_path(const std::filesystem::path& path,
                                             const std::filesystem::path& root);

// Folds "." and ".." of `path` (relative, or absolute under `root`) and joins
// the result to `root` as given; none when the path would leave the root.
std::optional<std::filesystem::path> resolve_within_root(const std::filesystem::path& root,
                                                         const std::filesystem::path& path);

// Whether an import target names a file rather than a package.
bool looks_like_file_path(std::string_view text);

// Folds "." and ".." of a relative path; ".." above the top is ignored.
std::string normalize_relative_path(std::string_view text);

// --- Confinement by real location -------------------------------------------
//
// The lexical rules above cannot see symbolic links: a link inside the root may
// point anywhere. Paths that reach the file system from outside (tools, IPC)
// are therefore also checked on their real location.

// True when the text holds a NUL byte: system calls would cut the path there,
// so such a path must never reach them.
bool contains_nul(std::string_view text);

// The real location of `path` without requiring it to exist: every symbolic
// link on the way is replaced by its target (also when the target is missing),
// and once a component does not exist the rest is appended as text with "."
// and ".." folded. None when links loop or nest too deep. Relative paths are
// taken from the current directory.
std::optional<std::filesystem::path> real_location(const std::filesystem::path& path);

// How a tool uses the final component of a path.
enum class LinkUse {
    Follow,     // reads, writes or copies through a link: its target must be inside
    ActOnLink,  // deletes, moves or renames the link itself: only its folder is checked
};

// True when the real location of `path` equals or lies under the real
// location of `root`, compared component by component.
bool is_confined(const std::filesystem::path& root, const std::filesystem::path& path,
                 LinkUse use = LinkUse::Follow);

// resolve_within_root plus the NUL refusal and the real-location check; none
// for a path that escapes the root either way. The result is the lexical one.
std::optional<std::filesystem::path> resolve_confined(const std::filesystem::path& root,
                                                      std::string_view path,
                                                      LinkUse use = LinkUse::Follow);

// Component-wise containment of two absolute, already folded paths.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace kestrova::core
