/*
 * Makes one streamed model call for an agent step and brackets it with callback events. The
 * agent's settings become a ChatRequest, stream_consumer_ reads the stream into a whole reply, and
 * the reply's tool calls decide whether the step is reported as final.
 */
#include "agents/agent/llm_caller.h"

#include "agents/agent/agent_lifecycle_manager.h"
#include "agents/callbacks/callback_events.h"
#include "platform/time.h"

namespace kestrova::agents {

// Members are initialised in declaration order, so stream_consumer_ gets callbacks before
// callbacks_ moves it away; keep stream_consumer_ declared first.
LlmCaller::LlmCaller(llm::LlmProviderManager providers, CallbackManager callbacks)
    : providers_(std::make_shared<const llm::LlmProviderManager>(std::move(providers))),
      stream_consumer_(callbacks),
      callbacks_(std::move(callbacks)) {}

std::expected<llm::ChatResponse, AgentError> LlmCaller::call(
    const AgentConfig& config, const std::vector<llm::ChatMessage>& messages,
    const std::optional<std::vector<nlohmann::json>>& tools, std::uint32_t step,
    std::stop_token stop) const {
    // A stopped run starts no further model call.
    if (stop.stop_requested()) return std::unexpected(AgentError::cancelled());
    const NodeId node_id = node_of(config.id);
    callbacks_.emit(CallbackEvent::BeforeLlmCall{node_id, "agent", step}, stop);
    const auto start = std::chrono::steady_clock::now();

    llm::ChatRequest request;
    request.model = config.model_id;
    request.messages = messages;
    request.tools = tools;
    request.max_tokens = kMaxTokens;
    request.temperature = config.temperature;
    request.stream = true;
    request.reasoning_format = local_format(config.reasoning_format);

    auto reply = stream_consumer_.consume(providers_, config.provider, std::move(request), node_id,
                                          config.delta_type, stop);
    // Listeners that pair the two events must expect a BeforeLlmCall without an AfterLlmCall.
    if (!reply) return reply;

    const std::uint64_t duration = platform::time::millis_since(start);
    // An absent list and an empty one both give 0, which marks the step as final.
    const auto tool_count =
        static_cast<std::uint32_t>(reply->tool_calls ? reply->tool_calls->size() : 0);
    callbacks_.emit(
        CallbackEvent::AfterLlmCall{node_id, "agent", step, tool_count == 0, tool_count,
                                    reply->content, reply->reasoning, duration, reply->usage},
        stop);
    return reply;
}

}  // namespace kestrova::agents
