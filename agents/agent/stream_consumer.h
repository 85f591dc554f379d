// Runs one streamed chat on a task of its own and consumes its events,
// reporting every streamed piece as an LlmDelta before reading the next one.
#pragma once

#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "agents/callbacks/callback_manager.h"
#include "agents/error.h"
#include "agents/types/agent.h"
#include "llm_core/manager.h"
#include "llm_core/types.h"

namespace kestrova::agents {

// Events in flight between the provider's task and the consumer; a slow
// listener holds the provider back instead of growing memory.
inline constexpr std::size_t kStreamCapacity = 64;

class StreamConsumer {
  public:
    explicit StreamConsumer(CallbackManager callbacks) : callbacks_(std::move(callbacks)) {}

    // The request is moved into the stream task, which owns everything it
    // uses. The task is always joined before this returns. `stop` goes to the provider's
    // call, which closes its connection at once; reading ends at once too, even with events
    // still buffered, and the result is cancelled. Answer text is tagged with `delta_type`'s word.
    [[nodiscard]] std::expected<llm::ChatResponse, AgentError> consume(
        std::shared_ptr<const llm::LlmProviderManager> providers, const std::string& provider_name,
        llm::ChatRequest request, const NodeId& node_id, const DeltaTypeSetting& delta_type,
        std::stop_token stop = {}) const;

  private:
    CallbackManager callbacks_;
};

}  // namespace kestrova::agents
