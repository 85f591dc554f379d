#include "agent_tools/libraries/filesystem/move_path.h"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "agent_tools/executor/context_handles.h"
#include "agent_tools/libraries/filesystem/delete.h"
#include "agent_tools/libraries/filesystem/fs_util.h"
#include "agent_tools/libraries/filesystem/index_sync.h"
#include "agent_tools/libraries/filesystem/placement.h"

namespace kestrova_agent_tools::libraries::filesystem::move_path {

namespace fs = std::filesystem;
using executor::context::display;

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

ToolResult<Json> MovePathTool::execute(Json params, const ExecutionContext& ctx) const {
    auto p = placement::read_params(params, "MoveParams");
    if (!p) return std::unexpected(p.error());
    auto dest = placement::resolve_destination(ctx, *p, "moving");
    if (!dest) return std::unexpected(dest.error());
    index_sync::IndexSync hook(store_, ctx);

    Json moved = Json::array();
    Json failed = Json::array();
    auto fail = [&](const std::string& path, const std::string& error) {
        failed.push_back(Json{{"path", path}, {"error", error}});
    };

    for (const auto& given : p->sources) {
        // A link is moved as itself; only its folder must lie inside.
        auto placed = placement::place_source(ctx, *dest, given, delete_::kRootRefusal);
        if (!placed) {
            fail(placed.error().path, placed.error().error);
            continue;
        }
        const auto& src = placed->source;
        const std::string& shown = placed->shown;
        const auto& target = placed->target;
        // The source is renamed as itself from its folder's handle; the
        // target's folder is reached the same way.
        auto from = executor::context::anchor(src);
        if (!from) {
            fail(from.error() == EXDEV ? given : shown,
                 from.error() == EXDEV ? executor::context::escape_error(src).to_string()
                                       : util::io_text(from.error()));
            continue;
        }
        auto to = executor::context::anchor(target, executor::context::Make::Folders);
        if (!to) {
            fail(shown, to.error() == EXDEV ? executor::context::escape_error(target).to_string()
                                            : util::io_text(to.error()));
            continue;
        }
        const bool src_is_dir = util::is_dir_at(from->dir.get(), from->name, true);
        const bool target_exists = util::exists_at(to->dir.get(), to->name, true);
        bool target_was_dir = false;
        if (target_exists) {
            if (!p->overwrite) {
                fail(shown,
                     fmt::format("Target already exists: {} (use overwrite: true to replace)",
                                 display(target.path)));
                continue;
            }
            // Replacing must never take the source with it.
            if (util::contains(target.real, src.real)) {
                fail(shown, "cannot overwrite a target that contains the source");
                continue;
            }
            if (src_is_dir && util::contains(src.real, target.real)) {
                fail(shown, "cannot move a directory into itself");
                continue;
            }
            target_was_dir = util::is_dir_at(to->dir.get(), to->name, true);
            if (auto ec = util::replace_at(from->dir.get(), from->name, to->dir.get(), to->name)) {
                fail(shown, "rename failed: " + util::io_text(ec));
                continue;
            }
            hook.path_removed(ctx, target.path, target_was_dir);
        } else if (int err = util::rename_at(from->dir.get(), from->name, to->dir.get(), to->name,
                                             false)) {
            to->unmake();
            fail(shown, "rename failed: " + util::io_text(err));
            continue;
        }
        hook.path_removed(ctx, src.path, src_is_dir);
        if (src_is_dir) {
            hook.dir_created(ctx, target.path);
        } else {
            hook.file_written(ctx, target.path);
        }
        moved.push_back(Json{{"from", shown}, {"to", display(target.path)}});
    }
    return Json{{"moved", std::move(moved)}, {"failed", std::move(failed)}};
}

}  // namespace kestrova_agent_tools::libraries::filesystem::move_path
