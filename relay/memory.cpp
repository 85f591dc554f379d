/*
 * Turns one flow run's agent activity into requests to the cloud memory service. `dress` asks the
 * service for an agent's block through `post` and merges the recalled ids into that agent's entry;
 * `record` appends finished calls to the same entry. `sleep` later builds a request from each
 * entry that has calls and returns a report line for each. The entries sit in one list guarded by
 * `mu_`, which is held only while the list is read or changed, not while a request is in flight.
 */
#include "relay/memory.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/upstream.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/rt.h"
#include "platform/text.h"
#include "platform/url.h"
#include "relay/protocol.h"

namespace kestrova::relay {
namespace {

// The service's reason for a refusal: detail.message, else detail as a text, else detail as
// JSON, else the body itself.
std::string refusal_message(const std::string& body) {
    auto value = platform::json::parse(body);
    // The `contains` test has to come before the lookup: `operator[]` on this non-const object
    // would insert a null for a missing key, and the reason would then read "null" instead of the
    // body.
    if (!value || !value->is_object() || !value->contains("detail")) return body;
    const Json& detail = (*value)["detail"];
    if (detail.is_object()) {
        auto message = detail.find("message");
        if (message != detail.end() && message->is_string()) return message->get<std::string>();
    }
    if (detail.is_string()) return detail.get<std::string>();
    // Reached by arrays, numbers, null and objects without a text message, so `{"detail":{"x":1}}`
    // gives `{"x":1}`.
    return platform::json::dump(detail);
}

}  // namespace

std::expected<Json, std::string> post(std::chrono::milliseconds timeout, const std::string& token,
                                      std::string_view path, const Json& body) {
    platform::http::Request req = core::api_json_post(path, token, platform::json::dump(body));
    req.timeout = timeout;
    auto res = platform::http::send(req);
    if (!res)
        return std::unexpected(fmt::format("memory door unreachable: {}", res.error().message));
    // A body that is not valid UTF-8 counts as empty: a refusal then shows no reason, and a
    // success status ends in the garbage error below.
    std::string text =
        platform::text::is_valid_utf8(res->body) ? std::move(res->body) : std::string();
    // The status is judged before the body is parsed, so an HTML page sent with a 502 is reported
    // as a refusal and not as garbage.
    if (!platform::http::is_success(res->status)) {
        return std::unexpected(
            fmt::format("memory door refused (HTTP {}): {}", res->status, refusal_message(text)));
    }
    auto value = platform::json::parse(text);
    if (!value)
        return std::unexpected(fmt::format("memory door answered garbage: {}", value.error()));
    return std::move(*value);
}

std::string dress_path(std::string_view agent_name) {
    return fmt::format("/api/v1/memory/agents/{}/dress",
                       platform::url::encode_path_segment(agent_name));
}

std::string sleep_path(std::string_view agent_name) {
    return fmt::format("/api/v1/memory/agents/{}/sleep/run",
                       platform::url::encode_path_segment(agent_name));
}

OrganMemory::OrganMemory(std::string token, agents::RunId run_id,
                         std::optional<std::string> project_path)
    : token_(std::move(token)),
      run_id_(std::move(run_id)),
      project_path_(std::move(project_path)) {}

// Appends on first use, which is what gives `worn_` its order. The reference holds only until the
// next append may move the vector's elements, so callers finish with it under the same lock.
Worn& OrganMemory::entry(const std::string& name) {
    auto it =
        std::find_if(worn_.begin(), worn_.end(), [&](const auto& e) { return e.first == name; });
    if (it != worn_.end()) return it->second;
    worn_.emplace_back(name, Worn{});
    return worn_.back().second;
}

std::expected<std::string, agents::AgentError> OrganMemory::dress(const std::string& name,
                                                                  const std::string& input) {
    const bool blank = platform::text::trim_unicode(input).empty();
    // Only the blank test trims. Other input goes out with its outer whitespace intact.
    const Json body{{"query", blank ? std::string("(no input)") : input}};
    // The request waits on the blocking pool, never on the caller's worker.
    auto task = platform::rt::spawn_blocking([token = token_, path = dress_path(name), body] {
        return post(kDressTimeout, token, path, body);
    });
    auto joined = task.join();
    // Two layers can fail: the outer one when the task itself did not complete, the inner one when
    // `post` returned an error text.
    if (!joined) {
        return std::unexpected(agents::AgentError::other(
            fmt::format("memory dress task failed: {}", joined.error().message)));
    }
    if (!*joined) return std::unexpected(agents::AgentError::other(std::move(joined->error())));
    const Json& answer = **joined;

    // A missing or wrongly typed field is no error: the block stays empty, and ids that are not
    // texts are skipped.
    std::string block;
    std::vector<std::string> recalled;
    if (answer.is_object()) {
        if (auto b = answer.find("block"); b != answer.end() && b->is_string())
            block = b->get<std::string>();
        if (auto r = answer.find("recalled"); r != answer.end() && r->is_array()) {
            for (const auto& id : *r)
                if (id.is_string()) recalled.push_back(id.get<std::string>());
        }
    }
    // Taken only once the request has succeeded, so a failed first dress leaves no entry behind.
    // Parallel dresses of one agent merge in the order they reach this lock.
    std::lock_guard lock(mu_);
    Worn& worn = entry(name);
    for (auto& id : recalled) {
        // Checked against ids from earlier dresses and from this answer alike: [A, B] followed by
        // [B, C] becomes [A, B, C].
        if (std::find(worn.recalled.begin(), worn.recalled.end(), id) == worn.recalled.end())
            worn.recalled.push_back(std::move(id));
    }
    return block;
}

void OrganMemory::record(const std::string& name, agents::WornCall call) {
    std::lock_guard lock(mu_);
    entry(name).calls.push_back(std::move(call));
}

bool OrganMemory::has_calls() const {
    std::lock_guard lock(mu_);
    return std::any_of(worn_.begin(), worn_.end(),
                       [](const auto& e) { return !e.second.calls.empty(); });
}

std::vector<std::pair<std::string, Worn>> OrganMemory::worn() const {
    std::lock_guard lock(mu_);
    return worn_;
}

// Works from a snapshot: bodies are built under the lock and sent after it is released, so
// `record` and `dress` need not wait for slow requests. Nothing is removed from the list, so a
// second call sends the same calls again.
std::vector<std::string> OrganMemory::sleep(const Json& sleep_model) const {
    std::vector<std::pair<std::string, Json>> requests;
    {
        std::lock_guard lock(mu_);
        for (const auto& [name, worn] : worn_) {
            if (worn.calls.empty()) continue;
            Json calls = Json::array();
            for (const auto& call : worn.calls) {
                calls.push_back(Json{{"answer", call.answer},
                                     {"prompt", call.prompt},
                                     {"tool_trace", call.tool_trail}});
            }
            Json body{{"calls", std::move(calls)},
                      {"custom_model", sleep_model},
                      {"recalled", worn.recalled},
                      {"run_id", run_id_.str()}};
            // Without a project the key is absent, not null.
            if (project_path_) body["project_path"] = *project_path_;
            requests.emplace_back(name, std::move(body));
        }
    }
    std::vector<std::string> lines;
    for (const auto& [name, body] : requests) {
        auto answer = post(kSleepTimeout, token_, sleep_path(name), body);
        // A failed request becomes a report line too, and the loop goes on to the next agent.
        lines.push_back(answer ? memory_note(*answer)
                               : memory_note(Json{{"agent", name}, {"error", answer.error()}}));
    }
    return lines;
}

}  // namespace kestrova::relay
