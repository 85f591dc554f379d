/*
 * Answers who refers to a symbol from the relations recorded in the code index, without reading
 * source files. The name goes to the store under the session's lock, and each row becomes a Json
 * object with its path relative to the recorded root.
 */
#include "agent_tools/libraries/codebase/references.h"

#include "agent_tools/framework/loose_params.h"
#include "agent_tools/libraries/codebase/index_access.h"
#include "core/path.h"
#include "platform/result.h"

namespace kestrova::tools::code {

ToolMetadata ReferencesTool::metadata() const {
    return {"references",
            "Find all references to a symbol across the codebase \xE2\x80\x94 who calls it, "
            "imports it, or uses its type.",
            "codebase",
            {
                {"symbol", "Symbol name to find references for", "string", std::nullopt, true},
            }};
}

ToolResult<Json> ReferencesTool::execute(Json params, const ExecutionContext& ctx) const {
    auto symbol = string_param(params, "symbol");
    if (!symbol) return std::unexpected(ToolError::InvalidArgument("symbol is required"));

    auto session = open_index(store_, ctx, kept_.get());
    KESTROVA_FORWARD_ERROR(session);

    // No limit applies here: whatever rows the store returns are passed on. A symbol without
    // references gives an empty list and a total of 0, not an error.
    auto rows = session->guard->find_references(*symbol);
    if (!rows) return std::unexpected(ToolError::Internal(rows.error().to_string()));

    Json refs = Json::array();
    for (const auto& row : *rows) {
        refs.push_back(Json{
            {"file", core::relative_path(row.source_path, session->root)},
            {"line", row.relation.line},
            {"kind", row.relation.kind},
            {"source", row.source_name},
            {"target", row.relation.target_name},
        });
    }
    // Read before the move below, which would leave refs without its elements.
    const std::size_t total = refs.size();
    return Json{{"symbol", *symbol}, {"references", std::move(refs)}, {"total", total}};
}

}  // namespace kestrova::tools::code
