#pragma once

// The memory service client: authorised JSON requests to the cloud's agent memory
// ("/api/v1/memory") and project registry ("/api/v1"), the workspace's cloud project, and the
// cloud agent a tool call acts for. Every function runs on the caller's thread and keeps nothing
// between calls: the token, the registry file and the client are read or built afresh each time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_tools/executor/context.h"
#include "agent_tools/framework/error.h"

namespace kestrova::tools::memory {

using Json = nlohmann::json;

// RFC 3986 percent-encoding: letters, digits and "-._~" are kept, every other byte is "%XX".
std::string url_encode(std::string_view text);

// GET of base + path; none when the service answers 404.
[[nodiscard]] ToolResult<std::optional<Json>> get_json_from(std::string_view base,
                                                            std::string_view path);
// POST of the body to "/api/v1/memory" + path.
[[nodiscard]] ToolResult<Json> post_json_at(std::string_view path, const Json& body);
// The failure for a non-success answer: "{prefix}: {detail}", "{prefix}: {detail.message}" or
// "{prefix}: HTTP {code} {reason}".
ToolError organ_error(std::string_view prefix, long status, std::string_view text);

// One memory by its name; a 404 is the model's to put right.
[[nodiscard]] ToolResult<Json> fetch_memory(std::string_view agent, std::string_view name);
ToolResult<Json> write_memory(std::string_view agent, const Json& body);
// The standing-order list answer ({"cap", "pins"}).
[[nodiscard]] ToolResult<Json> list_pins(std::string_view agent);
ToolResult<Json> add_pin(std::string_view agent, const Json& body);
[[nodiscard]] ToolResult<void> delete_pin(std::string_view agent, std::string_view id);

// The folder under which the workspace is registered in ~/.kestrova/projects.json: the
// workspace itself when listed (or when the registry says nothing), else the active project's.
std::string registered_workspace_path(const std::filesystem::path& root);
// The project's display name: its own entry's label, the active one's, the folder's name, or
// "rozoda".
std::string project_label(const std::filesystem::path& root);
// The cloud project id of the registered folder; none when the cloud knows no project for it.
[[nodiscard]] ToolResult<std::optional<std::string>> registered_project_id(
    const std::filesystem::path& root);
// The same, a missing project being a failure.
[[nodiscard]] ToolResult<std::string> project_id(const std::filesystem::path& root);

// One string field ("agent_id", "name") of the cloud agent the call acts for: the context's
// agent, or else the agent that keeps the project's memory.
[[nodiscard]] ToolResult<std::string> agent_field(const ExecutionContext& ctx,
                                                  std::string_view field);

// A signed 64-bit whole number, or none (fractions, 2^63 and above, other types).
std::optional<std::int64_t> as_i64(const Json& value);
// The value of a string field, or none.
std::optional<std::string> string_field(const Json& object, std::string_view key);

}  // namespace kestrova::tools::memory
