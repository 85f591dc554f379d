#include "agent_tools/libraries/codebase/index_access.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/path.h"
#include "core/project_paths.h"
#include "platform/os.h"

namespace kestrova::tools::code {

namespace {

// Opens the store anew when its database file is another one than when first seen (a rebuild
// removed it and made a new one); the connection held would go on reading the removed file.
// While the file is missing (a rebuild under way) the old connection stays.
void follow_rebuild(core::Store& store, const ExecutionContext& ctx, KeptIndex& kept) {
    const auto real_root = core::real_location(ctx.workspace_root);
    auto db = core::workspace_db_path(real_root ? *real_root : ctx.workspace_root);
    if (!db) return;
    struct stat st {};
    if (::stat(db->c_str(), &st) != 0) return;
    const std::pair<dev_t, ino_t> now{st.st_dev, st.st_ino};
    if (kept.store_file && *kept.store_file != now) {
        auto fresh = core::Store::open(*db);
        if (!fresh) return;  // the old connection answers until the new file opens
        store = std::move(*fresh);
    }
    kept.store_file = now;
}

}  // namespace

ToolResult<IndexSession> open_index(const StoreHandle& store, const ExecutionContext& ctx,
                                    KeptIndex* kept) {
    if (!store) {
        return std::unexpected(ToolError::Internal("no code index is open for this workspace"));
    }
    auto guard = core::lock_store(store);
    if (kept) follow_rebuild(*guard, ctx, *kept);
    auto root = guard->project_root();
    if (!root) return std::unexpected(ToolError::Internal(root.error().to_string()));

    const auto real_root = core::real_location(ctx.workspace_root);
    const std::string workspace = display(real_root ? *real_root : ctx.workspace_root);
    if (!platform::os::same_path(*root, workspace)) {
        return std::unexpected(ToolError::Internal(
            fmt::format("this workspace's code index was built for another folder ({}), not {} "
                        "\xE2\x80\x94 re-index this project",
                        *root, workspace)));
    }
    return IndexSession{std::move(guard), std::move(*root), kept};
}

}  // namespace kestrova::tools::code
