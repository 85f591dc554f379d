#pragma once

// The program's only client of the local tasks daemon: list every task document it holds, have
// one checked, store one. Each call is one request on the loopback interface with the daemon's
// door token, a client of its own, no retries. Every failure is ToolError::Internal.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_tools/framework/error.h"

namespace kestrova::tasks {

using Json = nlohmann::json;

// Where the daemon listens. Not configurable: tests reach a fake daemon by handing its address to
// the calls below (and to the tools, which pass theirs on).
inline constexpr std::string_view kBase = "http://127.0.0.1:8056";

// Every task document the daemon holds, in its order (GET /api/tasks, "read the Task Manager").
[[nodiscard]] tools::ToolResult<std::vector<Json>> list(std::string_view base = kBase);

// Stores the document under its "id" (PUT /api/tasks/{id}, "save the proposal"); the answer's
// body is not read. A document without a non-empty "id" text is never sent.
[[nodiscard]] tools::ToolResult<void> put(const Json& doc, std::string_view base = kBase);

// The problems the daemon finds in the document, as "{field}: {message}" texts in its order;
// empty when the task could run as written (POST /api/tasks/validate, "check the task").
[[nodiscard]] tools::ToolResult<std::vector<std::string>> validate(const Json& doc,
                                                                   std::string_view base = kBase);

// The text of a refusal: the label, then the answer's "detail" (a text, or an object's text
// "message", or any other value as compact JSON), else the trimmed body, else "HTTP {code}
// {reason}".
std::string refused(std::string_view label, long status, std::string_view body);

// True when every byte is a tab or at least 0x20, and none is 0x7F.
bool is_header_value(std::string_view value);

}  // namespace kestrova::tasks
