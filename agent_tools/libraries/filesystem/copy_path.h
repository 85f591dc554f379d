#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace kestrova::tools::files {

// Copies a file, a link (as a link with the same text) or a directory tree.
// A directory's entries are listed before its copy is made, so a copy placed
// inside its own source is never walked. The first failure ends the copy.
// Both are entries of folder handles; `to` must not exist yet.
[[nodiscard]] std::error_code copy_recursive_at(int from_dir, const std::string& from, int to_dir,
                                                const std::string& to);

}  // namespace kestrova::tools::files
