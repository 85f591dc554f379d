/*
 * Turns one request description into one HTTP exchange and folds the outcome into a JSON value or
 * an Internal error. The token comes first, so a failure there returns before a URL is built or
 * anything is sent. The alternative held by the shape picks the method and whether a body goes
 * along, and the status then decides how the parsed answer is read.
 */
#include "agent_tools/libraries/server_door.h"

#include "agent_tools/libraries/cloud/exchange.h"
#include "core/upstream.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/url.h"

namespace kestrova::tools {

ToolResult<Json> call(std::string_view label, std::string_view path, const Shape& shape) {
    auto auth = bearer_authorization();
    if (!auth) return std::unexpected(ToolError::Internal(auth.error()));

    std::string url = core::api_url(path);
    std::string method;
    std::string body;
    bool has_body = false;
    if (const auto* get = std::get_if<Get>(&shape)) {
        method = "GET";
        if (!get->query.empty()) {
            // A path that already carries a query is extended: "/a?x=1" with limit=5 ends in
            // "?x=1&limit=5".
            url += url.find('?') == std::string::npos ? '?' : '&';
            url += platform::url::encode_form(get->query);
        }
    } else if (const auto* post = std::get_if<Post>(&shape)) {
        method = "POST";
        body = platform::json::dump(post->body);
        has_body = true;
    } else {
        method = "PUT";
        body = platform::json::dump(std::get<Put>(shape).body);
        has_body = true;
    }

    auto answer = exchange(method, url, {{"Authorization", *auth}}, has_body ? &body : nullptr);
    if (!answer) {
        return std::unexpected(ToolError::Internal(std::string(label) + ": " + answer.error()));
    }

    // Parsed before the status is looked at because both branches use it; a parse failure is
    // reported only for a success and otherwise falls through to the status line.
    auto parsed = platform::json::parse(answer->body);
    if (platform::http::is_success(answer->status)) {
        if (!parsed)
            return std::unexpected(ToolError::Internal("parse response: " + parsed.error()));
        return std::move(*parsed);
    }
    if (parsed && parsed->is_object()) {
        auto it = parsed->find("detail");
        if (it != parsed->end()) {
            std::string detail =
                it->is_string() ? it->get<std::string>() : platform::json::dump(*it);
            return std::unexpected(ToolError::Internal(std::string(label) + ": " + detail));
        }
    }
    return std::unexpected(
        ToolError::Internal(std::string(label) + ": HTTP " + status_text(answer->status)));
}

}  // namespace kestrova::tools
