/*
 * Performs one model call from settings passed as separate arguments, with the reasoning format
 * given as text. The call announces itself, builds a streamed request, lets stream_consumer_
 * gather the reply and then reports the outcome with its duration and tool count. The stop token
 * goes along to the events and the stream alike.
 */
#include "agents/agent/llm_caller/llm_caller.h"

#include "agents/agent/agent_lifecycle/agent_lifecycle_manager.h"
#include "agents/callbacks/callback_events.h"

namespace kestrova_agents::agent::llm_caller::llm_caller {

using kestrova_agents::agent::agent_lifecycle::agent_lifecycle_manager::millis_since;
using kestrova_agents::callbacks::callback_events::CallbackEvent;
using kestrova_llm_core::reasoning::ReasoningFormat;
using kestrova_llm_core::types::ChatRequest;

// Matching is exact and case-sensitive. Any other text, such as an empty string or "Think_Tags",
// gives None without an error.
ReasoningFormat reasoning_format_from_text(const std::string& text) {
    if (text == "think_tags") return ReasoningFormat::ThinkTags;
    if (text == "reasoning_content") return ReasoningFormat::ReasoningContent;
    return ReasoningFormat::None;
}

LlmCaller::LlmCaller(LlmProviderManager providers, CallbackManager callbacks)
    : providers_(std::make_shared<const LlmProviderManager>(std::move(providers))),
      stream_consumer_(callbacks),
      callbacks_(std::move(callbacks)) {}

std::expected<ChatResponse, AgentError> LlmCaller::call(
    const std::string& node_id, const std::string& provider, const std::string& model_id,
    const std::string& reasoning_format, const std::string& delta_type,
    std::optional<float> temperature, const std::vector<ChatMessage>& messages,
    const std::optional<std::vector<nlohmann::json>>& tools, std::uint32_t step,
    std::stop_token stop) const {
    // A stopped run starts no further model call.
    if (stop.stop_requested()) return std::unexpected(AgentError::cancelled());
    callbacks_.emit(CallbackEvent::BeforeLlmCall{node_id, "agent", step}, stop);
    // Taken once the emit has returned, so time spent inside it is not part of the duration.
    const auto start = std::chrono::steady_clock::now();

    ChatRequest request;
    request.model = model_id;
    request.messages = messages;
    request.tools = tools;
    request.max_tokens = kMaxTokens;
    request.temperature = temperature;
    request.stream = true;
    request.reasoning_format = reasoning_format_from_text(reasoning_format);

    auto reply = stream_consumer_.consume(providers_, provider, std::move(request), node_id,
                                          delta_type, stop);
    // The error goes back unchanged and no AfterLlmCall follows, so that event always describes a
    // complete reply.
    if (!reply) return reply;

    const std::uint64_t duration = millis_since(start);
    // No list and an empty list both count as 0 and make the step final; two tool calls give a
    // count of 2 and a step that is not final.
    const auto tool_count =
        static_cast<std::uint32_t>(reply->tool_calls ? reply->tool_calls->size() : 0);
    callbacks_.emit(
        CallbackEvent::AfterLlmCall{node_id, "agent", step, tool_count == 0, tool_count,
                                    reply->content, reply->reasoning, duration, reply->usage},
        stop);
    return reply;
}

}  // namespace kestrova_agents::agent::llm_caller::llm_caller
