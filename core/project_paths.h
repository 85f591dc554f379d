#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace kestrova::core {

// Name of the full-text index folder inside a project's index folder.
inline constexpr const char* kFulltextDirName = "fulltext";

// The user's home folder: HOME when set and not empty, else the account
// entry's home directory; empty when neither gives one.
std::filesystem::path home_dir();

// ~/.kestrova, or Other "Cannot determine home directory". Creates nothing.
[[nodiscard]] Result<std::filesystem::path> kestrova_home();

// ~/.kestrova/WORKSPACE/<sanitized root>. Creates nothing.
[[nodiscard]] Result<std::filesystem::path> workspace_dir(
    const std::filesystem::path& project_root);

// <workspace_dir>/index/kestrova.db. Creates nothing.
[[nodiscard]] Result<std::filesystem::path> workspace_db_path(
    const std::filesystem::path& project_root);

// <workspace_dir>/index/<full-text folder>. Creates nothing.
[[nodiscard]] Result<std::filesystem::path> workspace_fulltext_dir(
    const std::filesystem::path& project_root);

// <workspace_dir>/index, created with its parents.
[[nodiscard]] Result<std::filesystem::path> ensure_workspace_index_dir(
    const std::filesystem::path& project_root);

// ~/.kestrova/USER/global_state.db, after creating ~/.kestrova/USER.
[[nodiscard]] Result<std::filesystem::path> global_state_db_path();

// The project folder name: Unicode letters and digits, '-', '.' and '_' kept,
// every other character one '-', runs of '-' collapsed, '-' trimmed at both ends.
std::string sanitize_project_path(const std::filesystem::path& project_root);

}  // namespace kestrova::core
