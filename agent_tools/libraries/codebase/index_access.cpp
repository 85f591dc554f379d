#include "agent_tools/libraries/codebase/index_access.h"

#include <fmt/format.h>

#include "core/path.h"
#include "platform/os/os.h"

namespace kestrova_agent_tools::libraries::codebase::index_access {

using core::error::ToolError;
namespace kpath = kestrova_core::path;

ToolResult<IndexSession> open_index(const StoreHandle& store, const ExecutionContext& ctx) {
    if (!store) {
        return std::unexpected(ToolError::Internal("no code index is open for this workspace"));
    }
    auto guard = kestrova_core::store::lock::lock_store(store);
    auto root = guard->project_root();
    if (!root) return std::unexpected(ToolError::Internal(root.error().to_string()));

    const auto real_root = kpath::real_location(ctx.workspace_root);
    const std::string workspace =
        executor::context::display(real_root ? *real_root : ctx.workspace_root);
    if (!kestrova_platform::os::same_path(*root, workspace)) {
        return std::unexpected(ToolError::Internal(
            fmt::format("this workspace's code index was built for another folder ({}), not {} "
                        "\xE2\x80\x94 re-index this project",
                        *root, workspace)));
    }
    return IndexSession{std::move(guard), std::move(*root)};
}

}  // namespace kestrova_agent_tools::libraries::codebase::index_access
