/*
 * Walks a directory tree and answers with a JSON object holding the matching entries, the number
 * of entries looked at and a truncation flag. The shared execute() opens the parameters and calls
 * run(), which settles every parameter and checks the root before it walks anything. The glob goes
 * to the walker as an override, while the type filter and the result limit are applied in the
 * loop, one entry at a time.
 */
#include "agent_tools/libraries/filesystem/tools.h"

#include "agent_tools/libraries/filesystem/fs_util.h"
#include "platform/json_read.h"
#include "platform/result.h"
#include "platform/walk/walk.h"

namespace kestrova::tools::files {

namespace {

// metadata() advertises 20 and 500 as literals, so a change to either default here needs the same
// change there.
constexpr uint64_t kDefaultDepth = 20;
constexpr uint64_t kDefaultMaxResults = 500;

// Which entries a search lists.
enum class FileTypeFilter { Files, Dirs, Both };

}  // namespace

ToolMetadata SearchFilesTool::metadata() const {
    return {
        "search_files",
        "Search for files by name/path pattern",
        "filesystem",
        {
            {"path", "Root directory to search in", "string", std::nullopt, true},
            {"pattern", "Glob pattern to match (e.g. '*.rs', 'test_*')", "string", std::nullopt,
             false},
            {"max_depth", "Maximum directory depth", "number", Json(20), false},
            {"max_results", "Maximum number of results", "number", Json(500), false},
            {"file_type", "Filter by type: files, dirs, or both", "string", Json("files"), false},
        }};
}

ToolResult<Json> SearchFilesTool::run(const Reader& r, const ExecutionContext& ctx) const {
    auto path = r.required_string("path");
    KESTROVA_FORWARD_ERROR(path);
    auto pattern = r.optional_string("pattern");
    KESTROVA_FORWARD_ERROR(pattern);
    auto max_depth = r.optional_u64("max_depth");
    KESTROVA_FORWARD_ERROR(max_depth);
    auto max_results = r.optional_u64("max_results");
    KESTROVA_FORWARD_ERROR(max_results);
    auto type_word = r.string_or("file_type", "files");
    KESTROVA_FORWARD_ERROR(type_word);
    FileTypeFilter filter;
    if (*type_word == "files") {
        filter = FileTypeFilter::Files;
    } else if (*type_word == "dirs") {
        filter = FileTypeFilter::Dirs;
    } else if (*type_word == "both") {
        filter = FileTypeFilter::Both;
    } else {
        return std::unexpected(invalid_parameters(
            platform::json::unknown_variant(*type_word, {"files", "dirs", "both"})));
    }

    auto checked = check_dir(ctx, *path);
    KESTROVA_FORWARD_ERROR(checked);

    // The caller can lower the limit but not lift it past the context's cap: 1000 asked under a
    // cap of 500 gives 500. A 0 stays 0 and is not read as unset.
    const uint64_t limit =
        std::min<uint64_t>(max_results->value_or(kDefaultMaxResults), ctx.result_cap);
    const uint64_t depth = max_depth->value_or(kDefaultDepth);
    platform::walk::WalkBuilder builder = walk_beneath(*checked, depth, ctx.follow_links);
    if (*pattern) {
        platform::walk::Overrides overrides;
        if (auto added = overrides.add(**pattern); !added) {
            return std::unexpected(ToolError::Internal("directory walker: " + added.error()));
        }
        builder.overrides(std::move(overrides));
    }
    platform::walk::Walk w = builder.build();

    Json matches = Json::array();
    uint64_t scanned = 0;
    bool truncated = false;
    while (auto item = w.next()) {
        // An item that carries no entry is passed over uncounted instead of ending the search.
        if (!*item) continue;
        const platform::walk::Entry& e = **item;
        // Depth 0 is the searched directory itself, which is neither counted nor listed.
        if (e.depth == 0) continue;
        // Counted ahead of the type filter, so the total can exceed the matches.
        ++scanned;
        const bool is_dir = e.is_dir();
        const bool selected =
            filter == FileTypeFilter::Both || (filter == FileTypeFilter::Dirs ? is_dir : !is_dir);
        if (!selected) continue;
        // Tested only once a further selected entry turns up: with a limit of 2, two files are a
        // complete answer, and a third sets the flag.
        if (matches.size() >= limit) {
            truncated = true;
            break;
        }
        // Stays null for a directory and for a file whose size cannot be read.
        Json size = nullptr;
        if (!is_dir) {
            if (auto n = entry_size_beneath(*checked, e.path, ctx.follow_links)) size = *n;
        }
        matches.push_back(Json{
            {"path", entry_name(*checked, e.path)}, {"is_dir", is_dir}, {"size", std::move(size)}});
    }
    return Json{
        {"matches", std::move(matches)}, {"total_scanned", scanned}, {"truncated", truncated}};
}

}  // namespace kestrova::tools::files
