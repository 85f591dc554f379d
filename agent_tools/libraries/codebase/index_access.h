#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent_tools/executor/context.h"
#include "agent_tools/executor/store_handle.h"
#include "core/search.h"

// What the four code-index tools share: the store lock held for the whole
// call, the project root the index recorded, and the check that this index
// really belongs to the workspace the call runs in.
namespace kestrova::tools::code {

// What the code tools of one executor keep between calls, so that each call does not start
// from a cold connection: the full-text index's reader, and the identity of the code-index
// database file the store connection was found on. Touched only while the store lock is held.
struct KeptIndex {
    std::optional<core::SearchReader> reader;
    std::optional<std::pair<dev_t, ino_t>> store_file;
};
using KeptIndexHandle = std::shared_ptr<KeptIndex>;

struct IndexSession {
    core::StoreGuard guard;
    // The recorded root, '/'-separated; every result path is made relative to it.
    std::string root;
    KeptIndex* kept = nullptr;
};

// Locks the store and reads its recorded root. A project never indexed fails
// with the store's own "project_root not set" text. The index folder of a
// workspace is named after a cleaned form of its root, so two different roots
// can share one folder; an index whose recorded root is not this workspace's
// real root is refused rather than answered from another project.
// With `kept`, a code-index database that a rebuild replaced since the last call (its file
// is another one now) is opened anew in the store, under its lock.
[[nodiscard]] ToolResult<IndexSession> open_index(const StoreHandle& store,
                                                  const ExecutionContext& ctx,
                                                  KeptIndex* kept = nullptr);

}  // namespace kestrova::tools::code
