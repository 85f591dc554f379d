#include "agent_tools/libraries/filesystem/index_sync.h"

namespace kestrova_agent_tools::libraries::filesystem::index_sync {

IndexSync::IndexSync(StoreHandle store, const ExecutionContext& ctx) : store_(std::move(store)) {
    // Under the no-op bus nothing is opened and nothing is reported. A real bus
    // would open the workspace's full-text index here and feed the single-file
    // indexer; this program never attaches one, and the indexer is not linked
    // into the tools, so the hook stays inert in every case.
    active_ = false;
    (void)ctx;
}

void IndexSync::file_written(const ExecutionContext& ctx, const std::filesystem::path& path) {
    report(ctx, WatchEventKind::FileWritten, path);
}

void IndexSync::dir_created(const ExecutionContext& ctx, const std::filesystem::path& path) {
    report(ctx, WatchEventKind::DirCreated, path);
}

void IndexSync::path_removed(const ExecutionContext& ctx, const std::filesystem::path& path,
                             bool was_dir) {
    report(ctx, was_dir ? WatchEventKind::DirRemoved : WatchEventKind::FileRemoved, path);
}

void IndexSync::report(const ExecutionContext& ctx, WatchEventKind, const std::filesystem::path&) {
    if (!active_ || ctx.event_bus->is_noop()) return;
}

}  // namespace kestrova_agent_tools::libraries::filesystem::index_sync
