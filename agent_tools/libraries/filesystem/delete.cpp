#include "agent_tools/libraries/filesystem/delete.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent_tools/executor/context.h"
#include "agent_tools/executor/context_handles.h"
#include "agent_tools/framework/params.h"
#include "agent_tools/libraries/filesystem/fs_util.h"
#include "agent_tools/libraries/filesystem/index_sync.h"
#include "core/path.h"
#include "platform/os/os.h"
#include "platform/result/result.h"

namespace kestrova_agent_tools::libraries::filesystem::delete_ {

namespace fs = std::filesystem;
using core::params::Reader;
using executor::context::display;
using kestrova_core::path::LinkUse;

ToolMetadata DeleteTool::metadata() const {
    return {"delete",
            "Delete files or directories. Index entries under deleted paths are purged in lockstep "
            "so the explorer/code_search never show ghost entries.",
            "filesystem",
            {
                {"paths", "Array of paths to delete", "array", std::nullopt, true},
                {"force", "Delete directories recursively", "boolean", Json(false), false},
                {"dry_run", "List what would be deleted without doing it", "boolean", Json(false),
                 false},
            }};
}

ToolResult<Json> DeleteTool::execute(Json params, const ExecutionContext& ctx) const {
    auto r = Reader::open(params, "DeleteParams");
    KESTROVA_FORWARD_ERROR(r);
    auto paths = r->required_string_list("paths");
    KESTROVA_FORWARD_ERROR(paths);
    auto force = r->bool_or("force", false);
    KESTROVA_FORWARD_ERROR(force);
    auto dry_run = r->bool_or("dry_run", false);
    KESTROVA_FORWARD_ERROR(dry_run);

    index_sync::IndexSync hook(store_, ctx);
    Json deleted = Json::array();
    Json failed = Json::array();
    auto fail = [&](const std::string& path, const std::string& error) {
        failed.push_back(Json{{"path", path}, {"error", error}});
    };

    for (const auto& given : *paths) {
        // The link itself is what goes, never what it points to.
        auto checked = ctx.check_path(given, LinkUse::ActOnLink);
        if (!checked) {
            fail(given, checked.error().to_string());
            continue;
        }
        if (kestrova_platform::os::same_path(checked->path.native(), ctx.workspace_root.native())) {
            fail(given, kRootRefusal);
            continue;
        }
        const std::string shown = display(checked->path);
        // Only the folder is reached through links; the entry is removed in it.
        auto at = executor::context::anchor(*checked);
        if (!at && at.error() == EXDEV) {
            fail(given, executor::context::escape_error(*checked).to_string());
            continue;
        }
        std::expected<struct stat, int> st = std::unexpected(ENOENT);
        if (at) st = executor::context::stat_at(at->dir.get(), at->name, true);
        if (!st) {
            fail(shown, "Path does not exist");
            continue;
        }
        if (*dry_run) {
            deleted.push_back(shown);
            continue;
        }
        const bool is_dir = S_ISDIR(st->st_mode);
        std::error_code ec;
        if (is_dir && *force) {
            ec = util::remove_tree_at(at->dir.get(), at->name);
        } else if (::unlinkat(at->dir.get(), at->name.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0) {
            ec.assign(errno, std::generic_category());
        }
        if (ec) {
            fail(shown, util::io_text(ec));
            continue;
        }
        hook.path_removed(ctx, checked->path, is_dir);
        deleted.push_back(shown);
    }
    return Json{
        {"deleted", std::move(deleted)}, {"failed", std::move(failed)}, {"dry_run", *dry_run}};
}

}  // namespace kestrova_agent_tools::libraries::filesystem::delete_
