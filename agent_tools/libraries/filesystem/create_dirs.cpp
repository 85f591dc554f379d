#include "agent_tools/libraries/filesystem/create_dirs.h"

#include <sys/stat.h>

#include <cerrno>

#include "agent_tools/executor/context.h"
#include "agent_tools/executor/context_handles.h"
#include "agent_tools/framework/params.h"
#include "agent_tools/libraries/filesystem/fs_util.h"
#include "agent_tools/libraries/filesystem/index_sync.h"
#include "platform/result/result.h"

namespace kestrova_agent_tools::libraries::filesystem::create_dirs {

namespace fs = std::filesystem;
using core::params::Reader;
using executor::context::display;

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

ToolResult<Json> CreateDirsTool::execute(Json params, const ExecutionContext& ctx) const {
    auto r = Reader::open(params, "CreateDirsParams");
    KESTROVA_FORWARD_ERROR(r);
    auto paths = r->required_string_list("paths");
    KESTROVA_FORWARD_ERROR(paths);
    auto parents = r->bool_or("create_parents", true);
    KESTROVA_FORWARD_ERROR(parents);

    Json created = Json::array();
    Json existed = Json::array();
    Json failed = Json::array();
    std::vector<fs::path> made;
    auto fail = [&](const std::string& path, const std::string& error) {
        failed.push_back(Json{{"path", path}, {"error", error}});
    };

    for (const auto& given : *paths) {
        auto checked = ctx.check_path(given);
        if (!checked) {
            fail(given, checked.error().to_string());
            continue;
        }
        const std::string shown = display(checked->path);
        namespace ctx_h = executor::context;
        auto at = ctx_h::anchor(*checked, *parents ? ctx_h::Make::Folders : ctx_h::Make::Nothing);
        if (!at) {
            if (at.error() == EXDEV) {
                fail(given, ctx_h::escape_error(*checked).to_string());
            } else {
                fail(shown, util::io_text(at.error()));
            }
            continue;
        }
        auto st = ctx_h::stat_at(at->dir.get(), at->name, false);
        if (!st) {
            if (::mkdirat(at->dir.get(), at->name.c_str(), 0777) != 0) {
                fail(shown, util::io_text(errno));
            } else {
                created.push_back(shown);
                made.push_back(checked->path);
            }
        } else if (S_ISDIR(st->st_mode)) {
            existed.push_back(shown);
        } else {
            fail(shown, "Path exists but is not a directory");
        }
    }
    if (!made.empty()) {
        index_sync::IndexSync hook(store_, ctx);
        for (const auto& p : made) hook.dir_created(ctx, p);
    }
    return Json{{"created", std::move(created)},
                {"existed", std::move(existed)},
                {"failed", std::move(failed)}};
}

}  // namespace kestrova_agent_tools::libraries::filesystem::create_dirs
