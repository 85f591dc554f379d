/*
 * Moves files and folders by renaming them between folder handles, one source at a time. Bad
 * parameters or a bad destination fail the whole call; after that each source succeeds or joins
 * the failed list on its own, and earlier moves stand. Each success tells the index hook about the
 * replaced target if there was one, then the vanished source, then the new path.
 */
#include "agent_tools/libraries/filesystem/tools.h"

#include <cerrno>
#include <cstdio>

#include "agent_tools/executor/context_handles.h"
#include "agent_tools/libraries/filesystem/fs_util.h"
#include "agent_tools/libraries/filesystem/placement.h"
#include "platform/result.h"

namespace kestrova::tools::files {

ToolMetadata MovePathTool::metadata() const {
    return {"move_path",
            "Move or rename files and directories. If `destination` is an existing directory, each "
            "source is moved into it (keeping its basename). Otherwise (single source only), "
            "`destination` is the new path. Recursive for directories. Index is cleaned for moved "
            "files.",
            "filesystem",
            {
                {"sources", "Array of source paths (files or directories) to move", "array",
                 std::nullopt, true},
                {"destination",
                 "Target path. Existing directory → sources are moved into it; otherwise target is "
                 "the new path (single source only).",
                 "string", std::nullopt, true},
                {"overwrite", "If true, replace target when it already exists", "boolean",
                 Json(false), false},
            }};
}

ToolResult<Json> MovePathTool::run(const Reader& r, const ExecutionContext& ctx) const {
    auto p = read_params(r);
    KESTROVA_FORWARD_ERROR(p);
    auto dest = resolve_destination(ctx, *p, "moving");
    KESTROVA_FORWARD_ERROR(dest);
    // Made after the checks above, so a rejected call opens no index; one hook serves all sources.
    IndexSync hook = index_hook(ctx);

    Json moved = Json::array();
    PathFailures failures;

    for (const auto& given : p->sources) {
        // A link is moved as itself; only its folder must lie inside.
        auto placed = place_source(ctx, *dest, given, kRootRefusal);
        if (!placed) {
            failures.add(placed.error().path, placed.error().error);
            continue;
        }
        const auto& src = placed->source;
        const std::string& shown = placed->shown;
        const auto& target = placed->target;
        // The source is renamed as itself from its folder's handle; the
        // target's folder is reached the same way.
        auto from = anchor(src);
        if (!from) {
            failures.add(from.error() == EXDEV ? given : shown, walk_text(src, from.error()));
            continue;
        }
        // Missing parent folders are created here, such as new/place for new/place/a2.txt, which
        // is why a failed rename calls unmake below.
        auto to = anchor(target, Make::Folders);
        if (!to) {
            failures.add(shown, walk_text(target, to.error()));
            continue;
        }
        // Read before the rename, since afterwards the source name is gone and the hook still
        // needs its kind.
        const bool src_is_dir = is_dir_at(from->dir.get(), from->name, true);
        const bool target_exists = exists_at(to->dir.get(), to->name, true);
        bool target_was_dir = false;
        if (target_exists) {
            if (!p->overwrite) {
                failures.add(shown, target_exists_error(target));
                continue;
            }
            // Replacing must never take the source with it.
            if (contains(target.real, src.real)) {
                // Moving p/p into the root makes the target p, the source's own parent.
                failures.add(shown, "cannot overwrite a target that contains the source");
                continue;
            }
            // The reverse case, an existing target beneath the source. A target there that does
            // not exist yet skips these checks and is refused by the rename itself.
            if (src_is_dir && contains(src.real, target.real)) {
                failures.add(shown, "cannot move a directory into itself");
                continue;
            }
            // The old target's kind must be read before replace_at takes it away.
            target_was_dir = is_dir_at(to->dir.get(), to->name, true);
            if (auto ec = replace_at(from->dir.get(), from->name, to->dir.get(), to->name)) {
                failures.add(shown, "rename failed: " + io_text(ec));
                continue;
            }
            // Reported before the new content, so that this removal cannot drop what is indexed
            // for the same path below.
            hook.path_removed(ctx, target.path, target_was_dir);
        } else if (int err =
                       rename_at(from->dir.get(), from->name, to->dir.get(), to->name, false)) {
            to->unmake();
            failures.add(shown, "rename failed: " + io_text(err));
            continue;
        }
        hook.path_removed(ctx, src.path, src_is_dir);
        // A moved folder is reported as one removal and one creation, not file by file.
        if (src_is_dir) {
            hook.dir_created(ctx, target.path);
        } else {
            hook.file_written(ctx, target.path);
        }
        moved.push_back(Json{{"from", shown}, {"to", display(target.path)}});
    }
    // The call succeeds even if no source could be moved, so callers have to read the failed list.
    return Json{{"moved", std::move(moved)}, {"failed", failures.take()}};
}

}  // namespace kestrova::tools::files
