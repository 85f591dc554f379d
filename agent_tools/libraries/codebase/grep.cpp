/*
 * Searches the project's files on disk for a pattern and turns to the code index for the recorded
 * root and for the symbol around each match. A call reads its parameters, opens an index session,
 * confines the requested path and walks from a handle on that place. The hits are then cut to the
 * limit, annotated from the store and given paths relative to the root, in that order. The
 * session's guard keeps the store locked from its opening until the call returns, the walk
 * included.
 */
#include "agent_tools/libraries/codebase/grep.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "agent_tools/executor/context.h"
#include "agent_tools/executor/context_handles.h"
#include "agent_tools/framework/loose_params.h"
#include "agent_tools/libraries/codebase/index_access.h"
#include "core/grep.h"
#include "core/path.h"
#include "platform/result.h"

namespace kestrova::tools::code {

constexpr uint64_t kDefaultLimit = 50;
constexpr uint64_t kMaxLimit = 200;

namespace {

// Why an answer may lack matches beyond the limit: the deadline, or lines not searched. None
// when only the limit cut it short, or nothing did.
std::optional<std::string> incomplete_note(const core::GrepOutcome& outcome,
                                           std::chrono::milliseconds deadline,
                                           const std::filesystem::path& root) {
    // Each cause adds its own part, so a search that both ran out of time and passed over lines
    // names the two, joined by "; ".
    std::vector<std::string> parts;
    if (outcome.timed_out) {
        // The floating-point duration keeps fractions of a second: 30000 ms reads as 30 s, 1500 ms
        // as 1.5 s.
        parts.push_back(fmt::format(
            "the search stopped at its {:g} s deadline; what it had not reached may hold more "
            "matches",
            std::chrono::duration<double>(deadline).count()));
    }
    if (outcome.skipped_count > 0) {
        std::string lines;
        for (const auto& s : outcome.skipped) {
            if (!lines.empty()) lines += ", ";
            // The shift by 20 turns the byte limit into whole MiB for the message.
            const std::string why =
                s.reason == core::SkippedLine::Reason::TooLong
                    ? fmt::format("longer than {} MiB, and this pattern needs it whole",
                                  core::kMaxLineBytes >> 20)
                    : "too long to search whole with a pattern this large";
            lines += fmt::format("{}:{} ({})", core::relative_path(s.path, root), s.line, why);
        }
        // skipped_count is the full number while the list may hold fewer: 12 skipped with 10
        // listed ends in "and 2 more".
        if (outcome.skipped_count > outcome.skipped.size())
            lines += fmt::format(" and {} more", outcome.skipped_count - outcome.skipped.size());
        parts.push_back("lines not searched, which may hold matches: " + lines);
    }
    if (parts.empty()) return std::nullopt;
    std::string note = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) note += "; " + parts[i];
    return note;
}

}  // namespace

// The schema takes its default limit from the constant that execute uses, but the figures 50 and
// 200 in the description are plain text and have to be changed together with the constants.
ToolMetadata CodeGrepTool::metadata() const {
    return {
        "code_grep",
        "Regex/exact-string search across project files (RE2 engine, project-scoped \xE2\x80\x94 "
        "skips node_modules/.git/build noise, never escapes the workspace). Returns "
        "file:line:col + matched text, each match annotated with its ENCLOSING SYMBOL (the "
        "function/class/etc. it sits inside). Use code_grep when you need WHERE an exact string "
        "or regex appears; use code_search for fuzzy 'what is relevant to this concept'.",
        "codebase",
        {
            {"pattern",
             "Regex (RE2 regex syntax) or literal string to find. Examples: 'handleClick', "
             "'use\\s+std::', 'TODO'.",
             "string", std::nullopt, true},
            {"path",
             "Restrict to this file or subdirectory, relative to the project root. Omit to "
             "search the whole project.",
             "string", std::nullopt, false},
            {"ignore_case", "Case-insensitive match (default false).", "boolean", Json(false),
             false},
            {"context",
             "Lines of surrounding context to include before AND after each match (default 0).",
             "number", Json(0), false},
            {"limit", "Maximum matches to return (default 50, max 200).", "number",
             Json(kDefaultLimit), false},
        }};
}

ToolResult<Json> CodeGrepTool::execute(Json params, const ExecutionContext& ctx) const {
    // Taken before anything else, so time spent waiting for the store lock and checking the path
    // counts against the search.
    const auto deadline = std::chrono::steady_clock::now() + deadline_;
    auto pattern = string_param(params, "pattern");
    if (!pattern) return std::unexpected(ToolError::InvalidArgument("pattern is required"));
    const bool ignore_case = bool_param(params, "ignore_case").value_or(false);
    const uint64_t context = count_param(params, "context").value_or(0);
    // No usable limit means 50, and a request for 500 becomes 200. A limit of 0 stays 0 and gives
    // an empty answer marked truncated.
    const uint64_t limit =
        std::min(count_param(params, "limit").value_or(kDefaultLimit), kMaxLimit);
    const auto path = string_param(params, "path");

    auto session = open_index(store_, ctx, kept_.get());
    KESTROVA_FORWARD_ERROR(session);
    const std::filesystem::path root(session->root);

    // Confined both as text and by real location, so a link inside the project
    // cannot carry the walk outside it. The walk then runs on the real
    // location, where the index's file keys and the relative paths agree.
    std::filesystem::path lexical = root;
    if (path) {
        auto resolved = core::resolve_confined(root, *path);
        if (!resolved) {
            return std::unexpected(
                ToolError::InvalidArgument("path escapes the workspace: " + *path));
        }
        lexical = std::move(*resolved);
    }
    // stat follows links and runs before the real location is asked for, so a path that leads
    // nowhere, a dangling link included, is reported as not found rather than as an escape.
    struct stat st {};
    if (::stat(lexical.c_str(), &st) != 0) {
        return std::unexpected(ToolError::NotFound("Path not found: " + display(lexical)));
    }
    auto real = core::real_location(lexical);
    if (!real || !core::is_confined(root, *real)) {
        return std::unexpected(ToolError::InvalidArgument("path escapes the workspace: " +
                                                          path.value_or(session->root)));
    }

    // The checks above judged path text; the search itself reaches the folder again from the
    // workspace root through handles, so a folder swapped for a link since cannot lead outside.
    auto escapes = [&] {
        return ToolError::InvalidArgument("path escapes the workspace: " +
                                          path.value_or(session->root));
    };
    auto checked = ctx.check_path(display(*real));
    if (!checked) return std::unexpected(escapes());
    // O_PATH yields a handle that only names the place, so a single file can be the start as well
    // as a folder. The walk is given this handle and need not look the start up by path again.
    auto start = open_entry(*checked, O_PATH);
    if (!start) {
        // EXDEV is taken to mean that the way to the start leaves the workspace; other errors are
        // reported as a missing path.
        if (start.error() == EXDEV) return std::unexpected(escapes());
        return std::unexpected(ToolError::NotFound("Path not found: " + display(lexical)));
    }

    core::GrepOptions options;
    options.max_matches = limit;
    options.before_context = context;
    options.after_context = context;
    options.case_insensitive = ignore_case;
    options.deadline = deadline;
    auto outcome = core::grep_at(start->get(), checked->real, *pattern, options);
    if (!outcome) {
        // The walk passes over what it cannot read; what fails is the pattern.
        const auto& err = outcome.error();
        // Kind::Other is treated as a bad pattern, which the caller can correct; the remaining
        // kinds become internal errors.
        if (err.kind() == core::KestrovaError::Kind::Other) {
            return std::unexpected(ToolError::InvalidArgument(err.to_string()));
        }
        return std::unexpected(ToolError::Internal(err.to_string()));
    }
    auto* hits = &outcome->hits;
    // The collector keeps the match that reached its limit; a limit of 0 keeps none.
    if (hits->size() > limit) hits->resize(limit);
    // Runs after the cut, so dropped hits need no lookup, and before the paths are made relative,
    // because the index keys files by their real location.
    core::annotate_enclosing(*hits, *session->guard);

    Json matches = Json::array();
    for (auto& hit : *hits) {
        hit.path = core::relative_path(hit.path, root);
        matches.push_back(Json(hit));
    }
    // Counts the matches returned, not those that exist, and is read before matches is moved into
    // the answer.
    const std::size_t total = matches.size();
    const auto note = incomplete_note(*outcome, deadline_, root);
    // Reaching the limit counts as truncated because the count alone cannot show whether more
    // exist: at limit 50, 50 matches give true, while 49 without a note give false.
    Json answer{{"pattern", *pattern},
                {"matches", std::move(matches)},
                {"total", total},
                {"truncated", total >= limit || note.has_value()}};
    if (note) answer["note"] = *note;
    return answer;
}

}  // namespace kestrova::tools::code
