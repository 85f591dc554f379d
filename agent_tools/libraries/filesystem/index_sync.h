#pragma once

#include <filesystem>

#include "agent_tools/executor/context.h"
#include "agent_tools/executor/store_handle.h"

namespace kestrova_agent_tools::libraries::filesystem::index_sync {

using executor::StoreHandle;
using executor::context::ExecutionContext;

// Kinds of the change events handed to the single-file indexer.
enum class WatchEventKind : uint8_t { FileWritten = 0, FileRemoved = 1, DirCreated = 2, DirRemoved = 3 };

// The writing tools' hook into the code index. It works only behind a real
// event bus; under the no-op bus (every context this program makes) it is
// inert and tool writes leave the index as it was. One hook per tool call.
class IndexSync {
public:
    IndexSync(StoreHandle store, const ExecutionContext& ctx);

    void file_written(const ExecutionContext& ctx, const std::filesystem::path& path);
    void dir_created(const ExecutionContext& ctx, const std::filesystem::path& path);
    void path_removed(const ExecutionContext& ctx, const std::filesystem::path& path, bool was_dir);

    // Whether reports reach the indexer.
    bool active() const { return active_; }

private:
    void report(const ExecutionContext& ctx, WatchEventKind kind, const std::filesystem::path& path);

    StoreHandle store_;
    bool active_ = false;
};

}  // namespace kestrova_agent_tools::libraries::filesystem::index_sync
