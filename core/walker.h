#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "languages/config.h"
#include "platform/proc.h"

// The files below a folder that are candidates for indexing: ignore files and the default
// filter honoured, links not followed.
namespace kestrova::core {

inline constexpr std::string_view kWalkerLogTarget = "kestrova_core::walker";

struct FileEntry {
    std::filesystem::path path;  // the walked folder joined with the names below it
    std::string extension;       // set only when a registered language claims it
};

struct WalkResult {
    std::vector<FileEntry> files;             // every regular file, in walk order
    std::vector<std::filesystem::path> dirs;  // every folder entered below the start
};

// A file of walk_files_at: the entry, the handle of the folder that listed it (shared by the
// files of one folder, closed when the last of them is dropped) and its name in that folder.
struct HandledFile {
    FileEntry entry;
    std::shared_ptr<const platform::proc::UniqueFd> dir;
    std::string name;
};

// The files of walk(), each with its folder's handle, handed to `each` in walk order as the
// walk goes (so that only the folders of files not yet handled stay open); `each` returns
// false to end the walk. The walk starts from the handle `start_fd` (which `dir` names) and
// opens every folder below from its parent's handle without following links, so a file is
// always reached through the folders the walk listed, whatever is swapped meanwhile.
void walk_files_at(const std::filesystem::path& dir, int start_fd,
                   const languages::LanguageRegistry& registry,
                   const std::function<bool(HandledFile&&)>& each);

// Never fails: walk errors are logged ("Walk error: {}") and skipped.
WalkResult walk(const std::filesystem::path& dir, const languages::LanguageRegistry& registry);

// The files of walk().
std::vector<FileEntry> walk_directory(const std::filesystem::path& dir,
                                      const languages::LanguageRegistry& registry);

}  // namespace kestrova::core
