#include "core/walker.h"

#include <fcntl.h>
#include <fmt/format.h>

#include "core/indexer/pipeline.h"
#include "core/store/log.h"
#include "platform/walk/ignore_defaults.h"
#include "platform/walk/walk.h"

namespace kestrova::core {

namespace {

// Walks `dir` with the default filters (from the folder open as `start_fd`, when one is given)
// and hands each entry to `each` until it returns false; an entry that cannot be read is
// logged and passed over.
template <class Each>
void for_each_entry(const std::filesystem::path& dir, int start_fd, Each&& each) {
    platform::walk::WalkBuilder builder(dir);
    platform::walk::apply_default_filters(builder);
    if (start_fd >= 0) builder.start_handle(start_fd);
    auto walker = builder.build();
    while (auto item = walker.next()) {
        if (!*item) {
            emit(Level::Warn, kWalkerLogTarget,
                 fmt::format("Walk error: {}", item->error().message));
            continue;
        }
        if (!each(**item)) return;
    }
}

// A walked file with the extension its language is chosen by (empty when no language
// claims it).
FileEntry file_entry(const platform::walk::Entry& entry,
                     const languages::LanguageRegistry& registry) {
    std::string ext = extension_of(entry.path);
    if (registry.candidates(ext).empty()) ext.clear();
    return {entry.path, std::move(ext)};
}

}  // namespace

WalkResult walk(const std::filesystem::path& dir, const languages::LanguageRegistry& registry) {
    WalkResult out;
    for_each_entry(dir, -1, [&](const platform::walk::Entry& entry) {
        if (entry.is_symlink()) return true;
        if (entry.is_file()) {
            out.files.push_back(file_entry(entry, registry));
        } else if (entry.is_dir() && entry.depth > 0) {
            out.dirs.push_back(entry.path);
        }
        return true;
    });
    return out;
}

void walk_files_at(const std::filesystem::path& dir, int start_fd,
                   const languages::LanguageRegistry& registry,
                   const std::function<bool(HandledFile&&)>& each) {
    // The handle of the folder at each depth whose files are being handed out; a walk is
    // depth first, so the folder listing a file is the latest one opened at its depth.
    struct Open {
        std::filesystem::path path;
        std::shared_ptr<const platform::proc::UniqueFd> fd;
    };
    std::vector<Open> open;
    for_each_entry(dir, start_fd, [&](const platform::walk::Entry& entry) {
        if (entry.is_symlink() || !entry.is_file() || entry.depth == 0 || entry.dir_fd < 0) {
            return true;
        }
        const std::size_t level = entry.depth - 1;
        if (open.size() <= level) open.resize(level + 1);
        std::filesystem::path parent = entry.path.parent_path();
        if (!open[level].fd || open[level].path != parent) {
            auto fd = std::make_shared<const platform::proc::UniqueFd>(
                ::fcntl(entry.dir_fd, F_DUPFD_CLOEXEC, 0));
            if (!fd->valid()) {
                emit(Level::Warn, kWalkerLogTarget,
                     fmt::format("Walk error: {}: cannot keep the folder open", parent.string()));
                return true;
            }
            open[level] = {std::move(parent), std::move(fd)};
        }
        return each(HandledFile{file_entry(entry, registry), open[level].fd,
                                std::string(entry.file_name())});
    });
}

std::vector<FileEntry> walk_directory(const std::filesystem::path& dir,
                                      const languages::LanguageRegistry& registry) {
    return walk(dir, registry).files;
}

}  // namespace kestrova::core
