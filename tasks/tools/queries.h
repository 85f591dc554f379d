#pragma once

// Reading the user's tasks and their runs from the cloud service, and the small decisions
// around it: which document a text names, and whether a document belongs to the open project.
// Every fetch asks afresh through the cloud JSON caller; nothing is cached.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_tools/framework/error.h"
#include "platform/json_read.h"

namespace kestrova::tasks {

using Json = nlohmann::json;

struct RunCounts {
    std::uint64_t total = 0;
    std::uint64_t executed = 0;
};
using RunStats = std::unordered_map<std::string, RunCounts>;
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Every task document of the account, in the cloud's order ("list the tasks").
[[nodiscard]] tools::ToolResult<std::vector<Json>> fetch_docs();
// Run counts per task id; any failure gives an empty map ("count the runs").
RunStats fetch_stats();
// Run records filtered by the pairs, sent in this order ("read the runs").
[[nodiscard]] tools::ToolResult<std::vector<Json>> list_runs(const QueryPairs& pairs);
// The task's latest runs, newest first. A task without an id has no runs of its own: nothing is
// asked (an empty filter could list every task's runs).
[[nodiscard]] tools::ToolResult<std::vector<Json>> runs_of(std::string_view task_id,
                                                           std::uint64_t limit);

// An array gives its elements; an object the array under `key`; anything else nothing.
std::vector<Json> rows(Json value, std::string_view key);

// The document whose "id" equals the trimmed text, else the one whose trimmed "name" equals it
// ignoring ASCII case; several or none fail with ToolError::InvalidArgument.
[[nodiscard]] tools::ToolResult<const Json*> find_task(const std::vector<Json>& docs,
                                                       std::string_view text);

// True for a global task (no project) and for one whose project equals the root, trailing "/"
// ignored.
bool in_project(const Json& doc, std::string_view root);

// The text under `key` of an object, or none.
const std::string* text_at(const Json& value, std::string_view key);
// text_at, or `fallback`.
std::string text_or(const Json& value, std::string_view key, std::string_view fallback);
// The value under `key` of an object; null when absent or not an object.
const Json& member(const Json& value, std::string_view key);
// A JSON whole number of at least zero, else none.
// "in_progress" -> "in progress": a stored word as words.
std::string underscores_to_blanks(std::string s);

}  // namespace kestrova::tasks
