#include "sdk/llm_providers/openrouter_adapter.h"

#include <cmath>

#include "sdk/llm_providers/sse/usage.h"

namespace kestrova::sdk {

using Json = nlohmann::json;
using namespace llm;

Json chat_request_to_openrouter(const ChatRequest& request) {
    Json body = Json::object();
    body["model"] = request.model;
    Json messages = Json::array();
    for (const ChatMessage& m : request.messages) {
        Json j;
        to_json(j, m);
        messages.push_back(std::move(j));
    }
    body["messages"] = std::move(messages);
    body["stream"] = request.stream;
    if (request.stream) body["stream_options"] = Json{{"include_usage", true}};
    if (request.temperature) {
        double t = static_cast<double>(*request.temperature);
        body["temperature"] = std::isfinite(t) ? Json(t) : Json(nullptr);
    }
    if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
    if (request.tools) body["tools"] = Json(*request.tools);
    return body;
}

ChatResponse openrouter_response_to_chat(const Json& reply, std::string model) {
    ChatResponse out;
    out.model = std::move(model);
    const Json* message = nullptr;
    if (reply.is_object()) {
        auto choices = reply.find("choices");
        if (choices != reply.end() && choices->is_array() && !choices->empty() &&
            (*choices)[0].is_object()) {
            auto m = (*choices)[0].find("message");
            if (m != (*choices)[0].end()) message = &*m;
        }
    }
    if (message && message->is_object()) {
        if (auto c = message->find("content"); c != message->end() && c->is_string())
            out.content = c->get<std::string>();
        if (auto r = message->find("reasoning"); r != message->end() && r->is_string())
            out.reasoning = r->get<std::string>();
        if (auto calls = message->find("tool_calls");
            calls != message->end() && calls->is_array()) {
            std::vector<ToolCall> read;
            for (const Json& element : *calls) {
                if (auto call = tool_call_from_json(element)) read.push_back(std::move(*call));
            }
            if (!read.empty()) out.tool_calls = std::move(read);
        }
    }
    if (reply.is_object()) {
        if (auto u = reply.find("usage"); u != reply.end()) out.usage = parse_openai_usage(*u);
    }
    return out;
}

}  // namespace kestrova::sdk
