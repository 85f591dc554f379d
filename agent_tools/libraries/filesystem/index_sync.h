#pragma once

#include <filesystem>
#include <optional>

#include "agent_tools/executor/context.h"
#include "agent_tools/executor/store_handle.h"
#include "core/search.h"
#include "core/watcher.h"

namespace kestrova::tools::files {

// The writing tools' hook into the code index. It works only behind a real
// event bus; under the no-op bus (every context this program makes) it opens
// nothing and tool writes leave the index as it was. One hook per tool call.
// Behind a real bus it opens the workspace's full-text index (a failure is
// logged once, as a warning, and leaves the hook inert) and hands every event
// to the single-file indexer, in the tool's own thread; the indexer logs its
// failures and never fails the tool.
class IndexSync {
  public:
    IndexSync(StoreHandle store, const ExecutionContext& ctx);

    void file_written(const ExecutionContext& ctx, const std::filesystem::path& path);
    void dir_created(const ExecutionContext& ctx, const std::filesystem::path& path);
    void path_removed(const ExecutionContext& ctx, const std::filesystem::path& path, bool was_dir);

    // Whether the workspace's full-text index is open (only behind a real bus).
    bool has_index() const { return search_.has_value(); }

  private:
    void report(const ExecutionContext& ctx, core::WatchEventKind kind,
                const std::filesystem::path& path);

    StoreHandle store_;
    std::optional<core::SearchIndex> search_;
};

}  // namespace kestrova::tools::files
