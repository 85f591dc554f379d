/*
 * Serves the rest of the program as its way to the tasks daemon: each public call builds a URL and
 * hands it to one shared sender, which attaches the door token, makes the exchange and words
 * transport failures. Whatever answer arrives comes back with its status untouched, so the public
 * call itself separates success from refusal and reads the body. Texts for a daemon that cannot be
 * reached and for one that says no therefore come from different places, though both open with the
 * label of the call. Nothing is remembered between calls.
 */
#include "tasks/tools/tasksd.h"

#include <fmt/format.h>

#include "agent_tools/libraries/cloud/exchange.h"
#include "core/tasksd_door.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/text.h"
#include "platform/url.h"
#include "tasks/json_read.h"

namespace kestrova::tasks {

namespace {

constexpr std::string_view kList = "read the Task Manager";
constexpr std::string_view kPut = "save the proposal";
constexpr std::string_view kValidate = "check the task";

// The door token rides along only when it cannot break the header; a missing or unusable one is
// not an error: the daemon decides what to answer without it.
platform::http::Headers door_headers() {
    platform::http::Headers headers;
    // The token is fetched anew for each request, so a changed token file counts from the next
    // call on.
    if (auto token = core::read_token(); token && is_header_value(*token)) {
        headers.emplace_back("x-kestrova-tasksd-token", *token);
    }
    return headers;
}

tools::ToolError not_running(std::string_view label, std::string_view why) {
    return tools::ToolError::Internal(fmt::format(
        "{}: the Task Manager service is not running on this machine ({}) — tell the user the "
        "task could not be proposed until it is",
        label, why));
}

// Fails only when no answer could be taken; a 401 or 500 is returned as a normal answer. A null
// doc means a request without a body, which is why exchange gets a null pointer and not an empty
// string.
[[nodiscard]] std::expected<tools::Answer, tools::ToolError> send(std::string_view label,
                                                                  std::string_view method,
                                                                  const std::string& url,
                                                                  const Json* doc) {
    std::string body;
    if (doc) body = platform::json::dump(*doc);
    auto answer = tools::exchange(method, url, door_headers(), doc ? &body : nullptr);
    // The error is plain text, so the cap is recognised by comparing texts. This test has to
    // precede the general one below, which would report a running daemon as absent.
    if (!answer && answer.error() == tools::too_large_text()) {
        // The daemon is there; what it says is too long to take.
        return std::unexpected(
            tools::ToolError::Internal(fmt::format("{}: {}", label, answer.error())));
    }
    if (!answer) return std::unexpected(not_running(label, answer.error()));
    return std::move(*answer);
}

// Repeats of the runner's own prefix say nothing to the model.
std::string_view without_runner_prefix(std::string_view message) {
    // The loop removes repeats: "runner error: runner error: bad cron" becomes "bad cron". The
    // result points into the argument and lives no longer than it does.
    constexpr std::string_view kPrefix = "runner error: ";
    while (message.starts_with(kPrefix)) message.remove_prefix(kPrefix.size());
    return message;
}

}  // namespace

bool is_header_value(std::string_view value) {
    // Unsigned matters here: where char is signed, a UTF-8 byte such as 0xC3 would be negative,
    // fall below 0x20 and be refused.
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

std::string refused(std::string_view label, long status, std::string_view body) {
    auto parsed = platform::json::parse(body);
    if (parsed && parsed->is_object()) {
        auto it = parsed->find("detail");
        if (it != parsed->end()) {
            if (it->is_string()) {
                return fmt::format("{}: {}", label, it->get_ref<const std::string&>());
            }
            // An object without a text "message" leaves these branches and is shown as the whole
            // body, so {"detail":{"code":7}} appears complete. Other values, null included, are
            // dumped alone.
            if (it->is_object()) {
                auto m = it->find("message");
                if (m != it->end() && m->is_string()) {
                    return fmt::format("{}: {}", label, m->get_ref<const std::string&>());
                }
            } else {
                return fmt::format("{}: {}", label, platform::json::dump(*it));
            }
        }
    }
    // The view below points into this string, so it must stay a named local.
    const std::string text = platform::text::lossy(body);
    const std::string_view trimmed = platform::text::trim_unicode(text);
    if (!trimmed.empty()) return fmt::format("{}: {}", label, trimmed);
    return fmt::format("{}: HTTP {}", label, tools::status_text(status));
}

tools::ToolResult<std::vector<Json>> list(std::string_view base) {
    auto answer = send(kList, "GET", std::string(base) + "/api/tasks", nullptr);
    KESTROVA_FORWARD_ERROR(answer);
    if (!platform::http::is_success(answer->status)) {
        return std::unexpected(
            tools::ToolError::Internal(refused(kList, answer->status, answer->body)));
    }
    auto parsed = platform::json::parse(answer->body);
    if (!parsed) {
        return std::unexpected(
            tools::ToolError::Internal(fmt::format("{}: {}", kList, parsed.error())));
    }
    if (!parsed->is_array()) {
        return std::unexpected(tools::ToolError::Internal(
            fmt::format("{}: {}", kList, invalid_type(*parsed, "a sequence"))));
    }
    std::vector<Json> docs;
    docs.reserve(parsed->size());
    // Elements are not checked: a null or a number in the array reaches the caller as it is.
    for (auto& doc : *parsed) docs.push_back(std::move(doc));
    return docs;
}

tools::ToolResult<void> put(const Json& doc, std::string_view base) {
    // An empty segment would name the whole collection: a task without an id is never sent.
    auto id = doc.is_object() ? doc.find("id") : doc.end();
    // The order of the tests matters: the iterator may be dereferenced only once the document is
    // known to be an object that has the key.
    if (!doc.is_object() || id == doc.end() || !id->is_string() ||
        id->get_ref<const std::string&>().empty()) {
        return std::unexpected(
            tools::ToolError::Internal(fmt::format("{}: the task has no id", kPut)));
    }
    // Encoding keeps the id one segment: "a/b" is sent as a%2Fb and cannot address a deeper path.
    const std::string url = std::string(base) + "/api/tasks/" +
                            platform::url::encode_path_segment(id->get<std::string>());
    auto answer = send(kPut, "PUT", url, &doc);
    KESTROVA_FORWARD_ERROR(answer);
    if (platform::http::is_success(answer->status)) return {};
    return std::unexpected(tools::ToolError::Internal(refused(kPut, answer->status, answer->body)));
}

tools::ToolResult<std::vector<std::string>> validate(const Json& doc, std::string_view base) {
    auto answer = send(kValidate, "POST", std::string(base) + "/api/tasks/validate", &doc);
    KESTROVA_FORWARD_ERROR(answer);
    if (!platform::http::is_success(answer->status)) {
        return std::unexpected(
            tools::ToolError::Internal(refused(kValidate, answer->status, answer->body)));
    }
    auto parsed = platform::json::parse(answer->body);
    if (!parsed) {
        return std::unexpected(
            tools::ToolError::Internal(fmt::format("{}: {}", kValidate, parsed.error())));
    }
    std::vector<std::string> problems;
    // Only text that does not parse is an error. JSON of another shape, such as [] or
    // {"problems":null}, yields an empty list.
    if (!parsed->is_object()) return problems;
    auto list = parsed->find("problems");
    if (list == parsed->end() || !list->is_array()) return problems;
    for (const auto& p : *list) {
        // These defaults keep a malformed entry in the list: a bare "odd" is reported as "task:
        // ?", so it still counts as a problem.
        std::string field = "task";
        std::string message = "?";
        if (p.is_object()) {
            if (auto f = p.find("field"); f != p.end() && f->is_string())
                field = f->get<std::string>();
            if (auto m = p.find("message"); m != p.end() && m->is_string()) {
                message = std::string(without_runner_prefix(m->get_ref<const std::string&>()));
            }
        }
        problems.push_back(field + ": " + message);
    }
    return problems;
}

}  // namespace kestrova::tasks
