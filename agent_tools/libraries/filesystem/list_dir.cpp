/*
 * Lists a workspace folder as JSON. The run method reads the parameters, checks the folder, walks
 * it down to the allowed depth and stops at the result limit; only then does it sort what it
 * gathered and pass it to to_json. Because the cut comes before the sort, a truncated listing
 * holds the first entries in walk order, not the first by name.
 */
#include "agent_tools/libraries/filesystem/tools.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_tools/libraries/filesystem/fs_util.h"
#include "platform/result.h"
#include "platform/walk/walk.h"

namespace kestrova::tools::files {

namespace {

// Must stay equal to the 500 that metadata announces as the default.
constexpr uint64_t kDefaultMaxResults = 500;

struct DirEntry {
    std::string path;
    bool is_dir = false;
    std::optional<uint64_t> size;
};

struct DirListing {
    std::string dir;
    std::vector<DirEntry> entries;
    bool truncated = false;
};

Json to_json(const DirListing& listing) {
    Json entries = Json::array();
    for (const auto& e : listing.entries) {
        Json j = {{"path", e.path}, {"is_dir", e.is_dir}};
        // The key is left out when there is no size, as for folders, and is not written as null.
        if (e.size) j["size"] = *e.size;
        entries.push_back(std::move(j));
    }
    return Json{
        {"dir", listing.dir}, {"entries", std::move(entries)}, {"truncated", listing.truncated}};
}

}  // namespace

ToolMetadata ListDirTool::metadata() const {
    return {
        "list_dir",
        "List the files and folders in a directory. Call with no arguments to see the top level "
        "of the workspace.",
        "filesystem",
        {
            {"path", "Directory to list. Defaults to the workspace root.", "string", Json("."),
             false},
            {"max_depth", "How many levels deep to list. 1 = this directory only.", "number",
             Json(1), false},
            {"max_results", "Maximum number of entries to return", "number", Json(500), false},
        }};
}

ToolResult<Json> ListDirTool::run(const Reader& r, const ExecutionContext& ctx) const {
    auto path = r.string_or("path", ".");
    KESTROVA_FORWARD_ERROR(path);
    auto max_depth = r.u64_or("max_depth", 1);
    KESTROVA_FORWARD_ERROR(max_depth);
    auto max_results = r.optional_u64("max_results");
    KESTROVA_FORWARD_ERROR(max_results);

    auto checked = check_dir(ctx, *path);
    KESTROVA_FORWARD_ERROR(checked);

    // The context's cap wins over the caller: with a cap of 300, a request for 1000 gives 300, and
    // so does no request at all.
    const uint64_t limit =
        std::min<uint64_t>(ctx.result_cap, max_results->value_or(kDefaultMaxResults));
    // A requested 0 is raised to 1, the folder's direct children.
    const uint64_t depth = std::max<uint64_t>(*max_depth, 1);
    const auto& dir = checked->checked;
    platform::walk::Walk w = walk_beneath(*checked, depth, ctx.follow_links).build();

    DirListing listing;
    while (auto item = w.next()) {
        // An entry the walk could not read is passed over, so one bad subfolder does not fail the
        // listing.
        if (!*item) continue;
        const platform::walk::Entry& e = **item;
        // Depth 0 is the listed folder itself.
        if (e.depth == 0) continue;
        // Tested before adding, so truncated is set only if a further entry exists: exactly limit
        // entries leave it false.
        if (listing.entries.size() >= limit) {
            listing.truncated = true;
            break;
        }
        DirEntry entry;
        entry.path = entry_name(*checked, e.path);
        entry.is_dir = e.is_dir();
        if (!entry.is_dir) entry.size = entry_size_beneath(*checked, e.path, ctx.follow_links);
        listing.entries.push_back(std::move(entry));
    }
    // Folders come first, then byte order of the path, so folder "z" precedes file "a".
    std::stable_sort(listing.entries.begin(), listing.entries.end(),
                     [](const DirEntry& a, const DirEntry& b) {
                         if (a.is_dir != b.is_dir) return a.is_dir;
                         return a.path < b.path;
                     });
    listing.dir = strip_base(dir.path, ctx.workspace_root).value_or(display(dir.path));
    return to_json(listing);
}

}  // namespace kestrova::tools::files
