/*
 * Deletes each requested entry on its own and reports it as deleted or failed, so one failure does
 * not stop the rest. A path is checked, compared with the workspace root, anchored to a handle on
 * its parent folder and looked up there; the removal then uses the same handle and name. The index
 * is told of an entry only after it is gone from disk.
 */
#include "agent_tools/libraries/filesystem/tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent_tools/executor/context_handles.h"
#include "agent_tools/libraries/filesystem/fs_util.h"
#include "core/path.h"
#include "platform/os.h"
#include "platform/result.h"

namespace kestrova::tools::files {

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

ToolResult<Json> DeleteTool::run(const Reader& r, const ExecutionContext& ctx) const {
    auto paths = r.required_string_list("paths");
    KESTROVA_FORWARD_ERROR(paths);
    auto force = r.bool_or("force", false);
    KESTROVA_FORWARD_ERROR(force);
    auto dry_run = r.bool_or("dry_run", false);
    KESTROVA_FORWARD_ERROR(dry_run);

    IndexSync hook = index_hook(ctx);
    Json deleted = Json::array();
    PathFailures failures;

    for (const auto& given : *paths) {
        // The link itself is what goes, never what it points to.
        auto checked = failures.check(ctx, given, core::LinkUse::ActOnLink);
        if (!checked) continue;
        // The root is refused before any lookup, so neither force nor dry_run gets past this.
        if (platform::os::same_path(checked->path.native(), ctx.workspace_root.native())) {
            failures.add(given, kRootRefusal);
            continue;
        }
        const std::string shown = display(checked->path);
        // Only the folder is reached through links; the entry is removed in it.
        auto at = anchor(*checked);
        if (!at && at.error() == EXDEV) {
            failures.add(given, escape_error(*checked).to_string());
            continue;
        }
        // Starting from ENOENT gives a missing parent folder the same answer as a missing entry. A
        // path listed twice, or a child listed after its removed parent, also ends here.
        std::expected<struct stat, int> st = std::unexpected(ENOENT);
        // The entry itself is examined, so a link to a directory does not count as a directory
        // below: it is unlinked, and its target is not walked even with force.
        if (at) st = stat_at(at->dir.get(), at->name, true);
        if (!st) {
            failures.add(shown, "Path does not exist");
            continue;
        }
        // A dry run stops after the lookup, before the disk or the index is touched.
        if (*dry_run) {
            deleted.push_back(shown);
            continue;
        }
        const bool is_dir = S_ISDIR(st->st_mode);
        std::error_code ec;
        // Without force a directory goes through AT_REMOVEDIR, which removes only an empty one;
        // one with entries fails and is reported.
        if (is_dir && *force) {
            ec = remove_tree_at(at->dir.get(), at->name);
        } else if (::unlinkat(at->dir.get(), at->name.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0) {
            ec.assign(errno, std::generic_category());
        }
        if (ec) {
            failures.add(shown, io_text(ec));
            continue;
        }
        // `is_dir` comes from the lookup before the removal, because the entry can no longer be
        // examined now.
        hook.path_removed(ctx, checked->path, is_dir);
        deleted.push_back(shown);
    }
    return Json{
        {"deleted", std::move(deleted)}, {"failed", failures.take()}, {"dry_run", *dry_run}};
}

}  // namespace kestrova::tools::files
