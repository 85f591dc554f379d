/*
 * Answers a text query from the full-text index, which lies in a folder of its own apart from the
 * code-index database. The session supplies the recorded root, from which that folder is derived,
 * and holds the store lock while the reader is opened and searched. Hits keep the order in which
 * the reader returns them.
 */
#include "agent_tools/libraries/codebase/search.h"

#include <algorithm>

#include "agent_tools/framework/loose_params.h"
#include "agent_tools/libraries/codebase/index_access.h"
#include "core/path.h"
#include "core/project_paths.h"
#include "core/search.h"
#include "platform/result.h"

namespace kestrova::tools::code {

constexpr uint64_t kDefaultLimit = 20;
constexpr uint64_t kMaxLimit = 50;

// The description repeats the limits 20 and 50 as text, so it has to change along with the
// constants.
ToolMetadata CodeSearchTool::metadata() const {
    return {"code_search",
            "Full-text content search across all indexed files (SQLite FTS5 index). Returns "
            "matching files with content snippets ranked by relevance.",
            "codebase",
            {
                {"query",
                 "Search query (keyword, phrase, or identifier). Matched against file content and "
                 "symbol names.",
                 "string", std::nullopt, true},
                {"limit", "Maximum number of results (default 20, max 50)", "number",
                 Json(kDefaultLimit), false},
            }};
}

ToolResult<Json> CodeSearchTool::execute(Json params, const ExecutionContext& ctx) const {
    auto query = string_param(params, "query");
    if (!query) return std::unexpected(ToolError::InvalidArgument("query is required"));
    // A request for 80 results is cut to 50; without a usable limit it is 20.
    const uint64_t limit =
        std::min(count_param(params, "limit").value_or(kDefaultLimit), kMaxLimit);

    auto session = open_index(store_, ctx, kept_.get());
    KESTROVA_FORWARD_ERROR(session);

    auto dir = core::workspace_fulltext_dir(session->root);
    if (!dir) return std::unexpected(ToolError::Internal(dir.error().to_string()));
    // The executor's reader, kept warm between calls; it notices a rebuilt index itself.
    auto& reader = session->kept->reader;
    // A new reader is made only when there is none yet or the held one belongs to another folder.
    if (!reader || reader->folder() != *dir) reader.emplace(*dir);
    // Done even for a limit of 0, so an index that cannot be opened is reported rather than hidden
    // behind an empty answer.
    if (auto opened = reader->ensure_open(); !opened) {
        return std::unexpected(
            ToolError::Internal("Failed to open search index: " + opened.error().to_string()));
    }

    Json matches = Json::array();
    // The engine needs at least one row to rank; a limit of 0 asks for none.
    if (limit > 0) {
        auto hits = reader->search(*query, static_cast<std::size_t>(limit));
        if (!hits) return std::unexpected(ToolError::Internal(hits.error().to_string()));
        for (const auto& hit : *hits) {
            matches.push_back(Json{
                {"path", core::relative_path(hit.path, session->root)},
                {"language", hit.language},
                {"score", static_cast<double>(hit.score)},
                {"snippet", hit.content},
            });
        }
    }
    // The number of matches returned, at most the limit; read before matches is moved.
    const std::size_t total = matches.size();
    return Json{{"query", *query}, {"matches", std::move(matches)}, {"total", total}};
}

}  // namespace kestrova::tools::code
