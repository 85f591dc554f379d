#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "languages/config.h"

// The files below a folder that are candidates for indexing: ignore files and the default
// filter honoured, links not followed.
namespace kestrova_core::walker {

inline constexpr std::string_view kLogTarget = "kestrova_core::walker";

struct FileEntry {
    std::filesystem::path path;  // the walked folder joined with the names below it
    std::string extension;       // set only when a registered language claims it
};

struct WalkResult {
    std::vector<FileEntry> files;             // every regular file, in walk order
    std::vector<std::filesystem::path> dirs;  // every folder entered below the start
};

// Never fails: walk errors are logged ("Walk error: {}") and skipped.
WalkResult walk(const std::filesystem::path& dir,
                const kestrova_languages::LanguageRegistry& registry);

// The files of walk().
std::vector<FileEntry> walk_directory(const std::filesystem::path& dir,
                                      const kestrova_languages::LanguageRegistry& registry);

}  // namespace kestrova_core::walker
