/*
 * Holds the steps the file tools share: execute() turns raw JSON into a reader and calls the
 * tool's run() only if that worked, while PathFailures turns a refused path into a list entry, so
 * that a caller can go on with its next path.
 */
#include "agent_tools/libraries/filesystem/tools.h"

#include "platform/result.h"

namespace kestrova::tools::files {

ToolResult<Json> FileTool::execute(Json params, const ExecutionContext& ctx) const {
    auto reader = Reader::open(params, params_name_, null_is_empty_);
    KESTROVA_FORWARD_ERROR(reader);
    return run(*reader, ctx);
}

std::optional<CheckedPath> PathFailures::check(const ExecutionContext& ctx,
                                               const std::string& given, core::LinkUse use) {
    auto checked = ctx.check_path(given, use);
    if (!checked) {
        add(given, checked.error().to_string());
        return std::nullopt;
    }
    return std::move(*checked);
}

void PathFailures::add(const std::string& path, const std::string& error) {
    failed_.push_back(Json{{"path", path}, {"error", error}});
}

}  // namespace kestrova::tools::files
