/*
 * Builds the streamed answer to a chat request purely from the request body. The constructor
 * registers one POST route, whose handler waits out the configured delay and then sends what
 * answer_body returns as server-sent events. answer_body picks out the system, user and tool
 * texts, chooses between a tool call and plain text, and uses the helpers to frame the result as
 * chunks ending in [DONE]. It keeps no state between requests, so parallel requests cannot affect
 * each other's answers.
 */
#include "testing/echo_chat_server.h"

#include <optional>

#include <nlohmann/json.hpp>

namespace kestrova::testing {

namespace {

using Json = nlohmann::json;

// The default finish is JSON null, which marks a chunk that does not end the answer. The replace
// handler puts U+FFFD for invalid UTF-8, where a plain dump would throw.
std::string chunk(const Json& delta, const Json& finish = nullptr) {
    Json c{{"id", "chatcmpl-echo"},
           {"object", "chat.completion.chunk"},
           {"model", "echo"},
           {"choices",
            Json::array({Json{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    return "data: " + c.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
}

// The arguments go in as a string of JSON text, not as a nested object, as the chat format
// expects.
std::string tool_call(const std::string& name, const Json& args) {
    const Json call{
        {"index", 0},
        {"id", "call_" + name},
        {"type", "function"},
        {"function",
         Json{{"name", name},
              {"arguments", args.dump(-1, ' ', false, Json::error_handler_t::replace)}}}};
    return chunk(Json{{"role", "assistant"}, {"tool_calls", Json::array({call})}}) +
           chunk(Json::object(), "tool_calls") + "data: [DONE]\n\n";
}

std::string text_of(const Json& content) {
    if (content.is_string()) return content.get<std::string>();
    return content.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

EchoChatServer::EchoChatServer() {
    server_.route("POST", "/v1/chat/completions",
                  [this](const httplib::Request& req, httplib::Response& res) {
                      const auto delay = std::chrono::milliseconds(delay_ms_.load());
                      if (delay.count() > 0) server_.sleep_unless_stopped(delay);
                      // Each connection is closed after its answer: the server's worker pool is
                      // small, and many agents keeping idle connections open would make the others
                      // wait.
                      res.set_header("Connection", "close");
                      res.set_content(answer_body(req.body), "text/event-stream");
                  });
}

std::string EchoChatServer::answer_body(const std::string& request_body) {
    // With exceptions off, a malformed body becomes a discarded value that fails is_object(), so
    // every text stays empty and the answer is ": ".
    const Json request = Json::parse(request_body, nullptr, false);
    std::string system;
    std::string user;
    std::optional<std::string> tool_result;
    if (request.is_object() && request.contains("messages") && request["messages"].is_array()) {
        for (const auto& message : request["messages"]) {
            const std::string role = message.value("role", "");
            const Json content = message.value("content", Json(""));
            // The first nonempty system text is kept, while later user and tool messages overwrite
            // earlier ones.
            if (role == "system" && system.empty()) system = text_of(content);
            if (role == "user") user = text_of(content);
            if (role == "tool") tool_result = text_of(content);
        }
    }
    // The optional tells an empty tool result from none at all. Once a result is there this rule
    // no longer applies, so an agent does not call the tool forever.
    if (system.find("[tool]") != std::string::npos && !tool_result)
        return tool_call("upper", Json{{"text", user}});
    if (system.find("[stop]") != std::string::npos ||
        (system.find("[stop-after-review]") != std::string::npos &&
         user.find("Writer: Critic:") != std::string::npos)) {
        return tool_call("stop_feedback", Json{{"reason", "good enough"}});
    }
    const std::string name = system.substr(0, system.find(' '));
    const std::string text = name + ": " + (tool_result ? *tool_result : user);
    // Moves the cut back to the start of a UTF-8 character: "A: éxyz" has 8 bytes, byte 4 is the
    // second half of "é", so the cut moves to 3 and the deltas are "A: " and "éxyz".
    auto half = text.size() / 2;
    while (half > 0 && (static_cast<unsigned char>(text[half]) & 0xC0) == 0x80) --half;
    return chunk(Json{{"role", "assistant"}, {"content", text.substr(0, half)}}) +
           chunk(Json{{"content", text.substr(half)}}) + chunk(Json::object(), "stop") +
           "data: [DONE]\n\n";
}

}  // namespace kestrova::testing
