#pragma once

#include <string>

#include "agent_tools/executor/context.h"
#include "agent_tools/executor/store_handle.h"

// What the four code-index tools share: the store lock held for the whole
// call, the project root the index recorded, and the check that this index
// really belongs to the workspace the call runs in.
namespace kestrova_agent_tools::libraries::codebase::index_access {

using core::error::ToolResult;
using executor::StoreHandle;
using executor::context::ExecutionContext;
using kestrova_core::store::lock::StoreGuard;

struct IndexSession {
    StoreGuard guard;
    // The recorded root, '/'-separated; every result path is made relative to it.
    std::string root;
};

// Locks the store and reads its recorded root. A project never indexed fails
// with the store's own "project_root not set" text. The index folder of a
// workspace is named after a cleaned form of its root, so two different roots
// can share one folder; an index whose recorded root is not this workspace's
// real root is refused rather than answered from another project.
[[nodiscard]] ToolResult<IndexSession> open_index(const StoreHandle& store,
                                                  const ExecutionContext& ctx);

}  // namespace kestrova_agent_tools::libraries::codebase::index_access
