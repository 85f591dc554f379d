// One model call of an agent: builds the streamed request, reports the call
// and hands the stream to the consumer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent/stream_consumer.h"
#include "agents/callbacks/callback_manager.h"
#include "agents/error.h"
#include "agents/types/agent.h"
#include "llm_core/manager.h"
#include "llm_core/types.h"

namespace kestrova::agents {

// The output cap of every request an agent sends.
inline constexpr std::uint32_t kMaxTokens = 4096;

class LlmCaller {
  public:
    LlmCaller(llm::LlmProviderManager providers, CallbackManager callbacks);

    // Emits BeforeLlmCall, streams the reply (LlmDelta per piece) and, on
    // success, AfterLlmCall. The agent's id, provider, model id, reasoning format,
    // delta type and temperature come from `config`. Every failure is an "LLM error: {}", except
    // that a call made or read after `stop` was requested ends as cancelled: no call is started, a
    // stream in progress is closed at once, and nothing more is reported.
    [[nodiscard]] std::expected<llm::ChatResponse, AgentError> call(
        const AgentConfig& config, const std::vector<llm::ChatMessage>& messages,
        const std::optional<std::vector<nlohmann::json>>& tools, std::uint32_t step,
        std::stop_token stop = {}) const;

  private:
    std::shared_ptr<const llm::LlmProviderManager> providers_;
    StreamConsumer stream_consumer_;
    CallbackManager callbacks_;
};

}  // namespace kestrova::agents
