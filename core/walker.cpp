#include "core/walker.h"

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

std::vector<FileEntry> walk_directory(const std::filesystem::path& dir,
                                      const kestrova_languages::LanguageRegistry& registry) {
    return walk(dir, registry).files;
}

}  // namespace kestrova_core::walker
