/*
 * Lists symbol definitions from the code index, narrowed by optional name, kind and file filters.
 * No parameter is required: without filters the store is asked for symbols of any name, kind and
 * file, up to the limit. Rows are read under the session's lock and returned with paths relative
 * to the recorded root.
 */
#include "agent_tools/libraries/codebase/symbols.h"

#include <algorithm>

#include "agent_tools/framework/loose_params.h"
#include "agent_tools/libraries/codebase/index_access.h"
#include "core/path.h"
#include "platform/result.h"

namespace kestrova::tools::code {

constexpr uint64_t kDefaultLimit = 50;
constexpr uint64_t kMaxLimit = 200;

ToolMetadata SymbolsTool::metadata() const {
    return {"symbols",
            "Find symbol definitions (functions, classes, structs, etc.) in the codebase index. "
            "Supports filtering by name, kind, and file.",
            "codebase",
            {
                {"name", "Symbol name substring to search for", "string", std::nullopt, false},
                {"kind",
                 "Symbol kind filter: function, class, struct, const, interface, type_alias, "
                 "enum, trait, impl, element",
                 "string", std::nullopt, false},
                {"file", "File path substring to filter symbols by file", "string", std::nullopt,
                 false},
                {"limit", "Maximum number of results (default 50, max 200)", "number",
                 Json(kDefaultLimit), false},
            }};
}

ToolResult<Json> SymbolsTool::execute(Json params, const ExecutionContext& ctx) const {
    const auto name = string_param(params, "name");
    const auto kind = string_param(params, "kind");
    const auto file = string_param(params, "file");
    // A request for 1000 is cut to 200, which also keeps the later cast to int64_t in range.
    const uint64_t limit =
        std::min(count_param(params, "limit").value_or(kDefaultLimit), kMaxLimit);

    auto session = open_index(store_, ctx, kept_.get());
    KESTROVA_FORWARD_ERROR(session);

    // Keeps a filter that was not given apart from an empty one. The views borrow from name, kind
    // and file, which must therefore outlive the search.
    auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
        if (!s) return std::nullopt;
        return std::string_view(*s);
    };
    auto rows = session->guard->search_symbols(view(name), view(kind), view(file),
                                               static_cast<int64_t>(limit));
    if (!rows) return std::unexpected(ToolError::Internal(rows.error().to_string()));

    Json symbols = Json::array();
    for (const auto& row : *rows) {
        // A symbol without a signature still carries the key, with null as its value, so each
        // entry has the same fields.
        symbols.push_back(Json{
            {"name", row.symbol.name},
            {"kind", row.symbol.kind},
            {"file", core::relative_path(row.path, session->root)},
            {"line", row.symbol.line_start},
            {"signature", row.symbol.signature ? Json(*row.symbol.signature) : Json(nullptr)},
        });
    }
    // Counts the rows returned, so a total equal to the limit may mean that more symbols match.
    const std::size_t total = symbols.size();
    return Json{{"symbols", std::move(symbols)}, {"total", total}};
}

}  // namespace kestrova::tools::code
