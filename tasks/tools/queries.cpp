/*
 * Turns the cloud's JSON answers about tasks into documents, run lists and counts. An answer is
 * moved through rows, which takes either a bare array or an object wrapping one, and the fetching
 * functions pick fields from the rows with text_at and member, which give null on a wrong shape
 * instead of failing. find_task searches a list such as fetch_docs returns. The pointers and
 * references handed out point into the JSON given, so that JSON must outlive them and stay
 * unchanged.
 */
#include "tasks/tools/queries.h"

#include <fmt/format.h>

#include "agent_tools/libraries/server_door.h"
#include "platform/result.h"
#include "platform/text.h"
#include "tasks/tools/common.h"

namespace kestrova::tasks {

namespace {

// Returns a view into the caller's text: "/work/app//" gives "/work/app", and "/" alone gives an
// empty view.
std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

const Json& member(const Json& value, std::string_view key) {
    // One shared null, so a missing key can be answered by reference and lookups can be nested:
    // member(member(run, "usage"), "legs") is null when either is missing.
    static const Json kNull;
    if (!value.is_object()) return kNull;
    auto it = value.find(key);
    return it == value.end() ? kNull : *it;
}

std::string text_or(const Json& value, std::string_view key, std::string_view fallback) {
    const std::string* t = text_at(value, key);
    return t ? *t : std::string(fallback);
}

std::string underscores_to_blanks(std::string s) {
    for (char& c : s) {
        if (c == '_') c = ' ';
    }
    return s;
}

const std::string* text_at(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

std::vector<Json> rows(Json value, std::string_view key) {
    if (value.is_array()) {
        std::vector<Json> out;
        out.reserve(value.size());
        for (auto& v : value) out.push_back(std::move(v));
        return out;
    }
    if (value.is_object()) {
        auto it = value.find(key);
        // The inner value is already known to be an array, so this second call ends in the first
        // branch and goes no deeper.
        if (it != value.end() && it->is_array()) return rows(std::move(*it), key);
    }
    return {};
}

tools::ToolResult<std::vector<Json>> fetch_docs() {
    auto answer = tools::call("list the tasks", "/api/v1/tasks", tools::Get{});
    KESTROVA_FORWARD_ERROR(answer);
    std::vector<Json> docs;
    for (auto& row : rows(std::move(*answer), "tasks")) {
        if (!row.is_object()) continue;
        auto it = row.find("doc");
        // A row without a "doc" is left out, so the list can be shorter than the answer.
        if (it == row.end()) continue;
        docs.push_back(std::move(*it));
    }
    return docs;
}

RunStats fetch_stats() {
    RunStats stats;
    auto answer = tools::call("count the runs", "/api/v1/tasks/runs/stats", tools::Get{});
    if (!answer) return stats;
    for (auto& row : rows(std::move(*answer), "stats")) {
        const std::string* id = text_at(row, "task_id");
        if (!id) continue;
        RunCounts counts;
        auto total = platform::json::whole_number(member(row, "total"));
        // Without a usable total the task gets no entry, while a missing "executed" only counts as
        // 0. A later row with the same id replaces the earlier one.
        if (!total) continue;
        counts.total = *total;
        counts.executed = platform::json::whole_number(member(row, "executed")).value_or(0);
        stats[*id] = counts;
    }
    return stats;
}

tools::ToolResult<std::vector<Json>> list_runs(const QueryPairs& pairs) {
    auto answer = tools::call("read the runs", "/api/v1/tasks/runs", tools::Get{pairs});
    KESTROVA_FORWARD_ERROR(answer);
    return rows(std::move(*answer), "runs");
}

tools::ToolResult<std::vector<Json>> runs_of(std::string_view task_id, std::uint64_t limit) {
    if (task_id.empty()) return std::vector<Json>{};
    return list_runs({{"task_id", std::string(task_id)}, {"limit", std::to_string(limit)}});
}

tools::ToolResult<const Json*> find_task(const std::vector<Json>& docs, std::string_view text) {
    const std::string_view wanted = platform::text::trim_unicode(text);
    // Ids are tried over the whole list first, so a task whose name happens to equal another's id
    // cannot take its place. Unlike names, ids must match in case.
    for (const auto& doc : docs) {
        if (const std::string* id = text_at(doc, "id"); id && *id == wanted) return &doc;
    }
    std::vector<const Json*> named;
    for (const auto& doc : docs) {
        const std::string* name = text_at(doc, "name");
        if (name && platform::text::ascii_iequals(platform::text::trim_unicode(*name), wanted)) {
            named.push_back(&doc);
        }
    }
    if (named.size() == 1) return named.front();
    if (named.empty()) {
        return std::unexpected(tools::ToolError::InvalidArgument(fmt::format(
            "no task has the id or name \"{}\" — list_tasks shows them (all: true for every "
            "project)",
            wanted)));
    }
    std::string ids;
    for (const Json* doc : named) {
        if (const std::string* id = text_at(*doc, "id")) {
            if (!ids.empty()) ids += ", ";
            ids += *id;
        }
    }
    return std::unexpected(tools::ToolError::InvalidArgument(
        fmt::format("{} tasks are named \"{}\"; ask again by id: {}", named.size(), wanted, ids)));
}

bool in_project(const Json& doc, std::string_view root) {
    const Json* scope = nullptr;
    if (doc.is_object()) {
        auto it = doc.find("scope");
        if (it != doc.end()) scope = &*it;
    }
    const std::string* project = scope ? text_at(*scope, "project") : nullptr;
    // A missing scope, a scope that is no object and an empty project all count as global.
    if (!project || project->empty()) return true;
    return without_trailing_slashes(*project) == without_trailing_slashes(root);
}

}  // namespace kestrova::tasks
