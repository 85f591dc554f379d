#include "core/walker.h"

#include <fcntl.h>
#include <fmt/format.h>

#include "core/indexer/pipeline.h"
#include "core/store/log.h"
#include "fs/ignore_defaults.h"
#include "platform/walk/walk.h"

namespace kestrova_core::walker {

namespace log = store::log;
namespace pw = kestrova_platform::walk;

WalkResult walk(const std::filesystem::path& dir,
                const kestrova_languages::LanguageRegistry& registry) {
    pw::WalkBuilder builder(dir);
    kestrova_fs::ignore_defaults::apply_default_filters(builder);
    auto walker = builder.build();
    WalkResult out;
    while (auto item = walker.next()) {
        if (!*item) {
            log::emit(log::Level::Warn, kLogTarget,
                      fmt::format("Walk error: {}", item->error().message));
            continue;
        }
        const pw::Entry& entry = **item;
        if (entry.is_symlink()) continue;
        if (entry.is_file()) {
            std::string ext = indexer::pipeline::extension_of(entry.path);
            if (registry.candidates(ext).empty()) ext.clear();
            out.files.push_back({entry.path, std::move(ext)});
        } else if (entry.is_dir() && entry.depth > 0) {
            out.dirs.push_back(entry.path);
        }
    }
    return out;
}

void walk_files_at(const std::filesystem::path& dir, int start_fd,
                   const kestrova_languages::LanguageRegistry& registry,
                   const std::function<bool(HandledFile&&)>& each) {
    pw::WalkBuilder builder(dir);
    kestrova_fs::ignore_defaults::apply_default_filters(builder);
    builder.start_handle(start_fd);
    auto walker = builder.build();
    // The handle of the folder at each depth whose files are being handed out; a walk is
    // depth first, so the folder listing a file is the latest one opened at its depth.
    struct Open {
        std::filesystem::path path;
        std::shared_ptr<const kestrova_platform::proc::UniqueFd> fd;
    };
    std::vector<Open> open;
    while (auto item = walker.next()) {
        if (!*item) {
            log::emit(log::Level::Warn, kLogTarget,
                      fmt::format("Walk error: {}", item->error().message));
            continue;
        }
        const pw::Entry& entry = **item;
        if (entry.is_symlink() || !entry.is_file() || entry.depth == 0 || entry.dir_fd < 0) {
            continue;
        }
        const std::size_t level = entry.depth - 1;
        if (open.size() <= level) open.resize(level + 1);
        std::filesystem::path parent = entry.path.parent_path();
        if (!open[level].fd || open[level].path != parent) {
            auto fd = std::make_shared<const kestrova_platform::proc::UniqueFd>(
                ::fcntl(entry.dir_fd, F_DUPFD_CLOEXEC, 0));
            if (!fd->valid()) {
                log::emit(
                    log::Level::Warn, kLogTarget,
                    fmt::format("Walk error: {}: cannot keep the folder open", parent.string()));
                continue;
            }
            open[level] = {std::move(parent), std::move(fd)};
        }
        std::string ext = indexer::pipeline::extension_of(entry.path);
        if (registry.candidates(ext).empty()) ext.clear();
        HandledFile file{
            {entry.path, std::move(ext)}, open[level].fd, std::string(entry.file_name())};
        if (!each(std::move(file))) return;
    }
}

std::vector<FileEntry> walk_directory(const std::filesystem::path& dir,
                                      const kestrova_languages::LanguageRegistry& registry) {
    return walk(dir, registry).files;
}

}  // namespace kestrova_core::walker
