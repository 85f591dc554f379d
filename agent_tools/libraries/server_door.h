#pragma once

// The cloud JSON caller: one authorised request to a path under the cloud API base, the answer
// read as one JSON value. Nothing is kept between calls and nothing is retried; the token is
// read afresh on every call.

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_tools/framework/error.h"

namespace kestrova::tools {

using Json = nlohmann::json;

// Query pairs, sent in this order as application/x-www-form-urlencoded.
using Query = std::vector<std::pair<std::string, std::string>>;

struct Get {
    Query query;
};
struct Post {
    Json body;
};
struct Put {
    Json body;
};
using Shape = std::variant<Get, Post, Put>;

// Sends the request to api_url(path) with the user's bearer token and gives the answer's JSON
// value (any kind) for a status from 200 to 299. Every failure is ToolError::Internal:
//   the token reader's text unchanged;
//   "{label}: {client's description}" when no answer came;
//   "parse response: {reader's description}" for a success whose body is no JSON (empty
//   included: an unreadable body counts as empty);
//   "{label}: {detail}" for another status whose body is an object with "detail" (a string as
//   it is, anything else as compact JSON);
//   "{label}: HTTP {code} {reason}" for another status otherwise.
[[nodiscard]] ToolResult<Json> call(std::string_view label, std::string_view path,
                                    const Shape& shape);

}  // namespace kestrova::tools
