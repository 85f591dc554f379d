/*
 * Passes the file changes made by tools on to the code index. The constructor decides once whether
 * there is an index to feed. The three public notifiers only choose an event kind and go through
 * report, which hands the event to core::handle in the calling thread.
 */
#include "agent_tools/libraries/filesystem/index_sync.h"

#include <fmt/format.h>

#include "core/project_paths.h"
#include "core/store/log.h"

namespace kestrova::tools::files {

constexpr const char* kLogTarget = "kestrova_agent_tools::libraries::filesystem::index_sync";

IndexSync::IndexSync(StoreHandle store, const ExecutionContext& ctx) : store_(std::move(store)) {
    // Returning before the open leaves search_ empty, which turns every later report into a no-op.
    if (ctx.event_bus->is_noop()) return;
    auto dir = core::workspace_fulltext_dir(ctx.workspace_root);
    // A failed folder lookup is wrapped in the same Result type as a failed open, so the one check
    // below logs both.
    auto index = dir ? core::SearchIndex::open(*dir)
                     : core::Result<core::SearchIndex>(std::unexpected(dir.error()));
    if (!index) {
        core::emit(core::Level::Warn, kLogTarget,
                   fmt::format("index sync: cannot open workspace index for {}: {}",
                               display(ctx.workspace_root), index.error().to_string()));
        return;
    }
    search_.emplace(std::move(*index));
}

void IndexSync::file_written(const ExecutionContext& ctx, const std::filesystem::path& path) {
    report(ctx, core::WatchEventKind::FileWritten, path);
}

void IndexSync::dir_created(const ExecutionContext& ctx, const std::filesystem::path& path) {
    report(ctx, core::WatchEventKind::DirectoryCreated, path);
}

void IndexSync::path_removed(const ExecutionContext& ctx, const std::filesystem::path& path,
                             bool was_dir) {
    // Once a path is removed or replaced its old kind cannot be read from disk, so the caller must
    // pass what it saw beforehand.
    report(ctx,
           was_dir ? core::WatchEventKind::DirectoryDeleted : core::WatchEventKind::FileDeleted,
           path);
}

void IndexSync::report(const ExecutionContext& ctx, core::WatchEventKind kind,
                       const std::filesystem::path& path) {
    // Without an open index (always under the no-op bus) there is nothing to feed.
    if (!search_ || !store_ || !ctx.event_bus) return;
    // Built on the first report that gets this far, then shared by all hooks.
    static const languages::LanguageRegistry registry;
    core::handle({kind, display(path)}, store_, *search_, registry, *ctx.event_bus);
}

}  // namespace kestrova::tools::files
