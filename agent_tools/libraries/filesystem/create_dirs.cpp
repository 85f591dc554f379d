/*
 * Creates each requested directory in turn and sorts the outcomes into created, existed and
 * failed, so one bad path does not stop the others. A path is checked first, then anchored to a
 * handle on its parent folder, and the last name is looked up and made relative to that handle.
 * The index hears of the new directories only after the loop.
 */
#include "agent_tools/libraries/filesystem/tools.h"

#include <sys/stat.h>

#include <cerrno>

#include "agent_tools/executor/context_handles.h"
#include "agent_tools/libraries/filesystem/fs_util.h"
#include "platform/result.h"

namespace kestrova::tools::files {

namespace fs = std::filesystem;

ToolMetadata CreateDirsTool::metadata() const {
    return {"create_dirs",
            "Create one or more directories. With create_parents (default true), intermediate dirs "
            "are created like `mkdir -p`.",
            "filesystem",
            {
                {"paths", "Array of directory paths to create", "array", std::nullopt, true},
                {"create_parents",
                 "If true (default), create intermediate parent dirs; if false, error when parent "
                 "is missing",
                 "boolean", Json(true), false},
            }};
}

ToolResult<Json> CreateDirsTool::run(const Reader& r, const ExecutionContext& ctx) const {
    auto paths = r.required_string_list("paths");
    KESTROVA_FORWARD_ERROR(paths);
    auto parents = r.bool_or("create_parents", true);
    KESTROVA_FORWARD_ERROR(parents);

    Json created = Json::array();
    Json existed = Json::array();
    PathFailures failures;
    std::vector<fs::path> made;

    for (const auto& given : *paths) {
        auto checked = failures.check(ctx, given, core::LinkUse::Follow);
        if (!checked) continue;
        const std::string shown = display(checked->path);
        // Only the folders above the last name are made here; the last one is left to mkdirat
        // below, so that it can be reported as created or existed.
        auto at = anchor(*checked, *parents ? Make::Folders : Make::Nothing);
        if (!at) {
            failures.add(at.error() == EXDEV ? given : shown, walk_text(*checked, at.error()));
            continue;
        }
        // Any failed lookup leads to mkdirat, whose errno is then the one reported. A path listed
        // twice is found here the second time and goes to `existed`.
        auto st = stat_at(at->dir.get(), at->name, false);
        if (!st) {
            if (::mkdirat(at->dir.get(), at->name.c_str(), 0777) != 0) {
                failures.add(shown, io_text(errno));
            } else {
                created.push_back(shown);
                made.push_back(checked->path);
            }
        } else if (S_ISDIR(st->st_mode)) {
            existed.push_back(shown);
        } else {
            failures.add(shown, "Path exists but is not a directory");
        }
    }
    // The hook is fetched only if something was made. It gets the requested paths alone: for a new
    // a/b/c that is one call, for c, and none for the parents.
    if (!made.empty()) {
        IndexSync hook = index_hook(ctx);
        for (const auto& p : made) hook.dir_created(ctx, p);
    }
    return Json{{"created", std::move(created)},
                {"existed", std::move(existed)},
                {"failed", failures.take()}};
}

}  // namespace kestrova::tools::files
