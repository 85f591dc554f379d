// Reports the start and the end of one run of a local agent.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "agents/callbacks/callback_events.h"
#include "agents/callbacks/callback_manager.h"
#include "agents/error.h"
#include "agents/types/agent.h"

namespace kestrova::agents {

using Instant = std::chrono::steady_clock::time_point;

// The events name the agent by `config`'s id and name; AgentInit also carries its provider, model
// id and stop-feedback flag. Each operation emits exactly one event and returns after its delivery,
// unless the run's `stop` was requested: a stopped run reports nothing more.
class AgentLifecycleManager {
  public:
    explicit AgentLifecycleManager(CallbackManager callbacks) : callbacks_(std::move(callbacks)) {}

    void emit_init(const AgentConfig& config, const std::string& input, std::string system_prompt,
                   std::stop_token stop) const;

    // Emits AgentCompleted (with a copy of the payload) and gives the result.
    AgentResult finish(AgentPayload payload, const AgentConfig& config, Instant start,
                       CompletionReason reason, std::stop_token stop) const;

    // Emits AgentError with the error's text; the caller returns the error.
    void fail(const AgentConfig& config, const AgentError& error, Instant start,
              std::stop_token stop) const;

  private:
    CallbackManager callbacks_;
};

}  // namespace kestrova::agents
