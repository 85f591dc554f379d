// An agent whose turns run elsewhere: it packs its settings, prompt,
// conversation and memory block into a turn and hands it to an executor.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agents/agent/base.h"
#include "agents/agent/conversation_memory.h"
#include "agents/agent/relay_types.h"

namespace kestrova::agents {

// Emits no run event of its own: the executor reports the turn.
class RelayAgent : public BaseAgent {
  public:
    RelayAgent(AgentConfig config, std::string model_pick, std::shared_ptr<TurnExecutor> executor,
               CallbackManager callbacks);

    // Shares a conversation history; an earlier one is released. Call before
    // the agent is shared.
    void with_conversation(SharedHistory history);

    const AgentId& id() const override { return config_.id; }
    const std::string& name() const override { return config_.name; }
    const AgentConfig& config() const override { return config_; }
    // The turn request carries `stop`.
    [[nodiscard]] std::expected<AgentResult, AgentError> run_input(
        AgentInput input, std::stop_token stop = {}) override;
    void set_runtime_system_prompt(std::string prompt) override;
    void clear_memory() override;

    const std::string& model_pick() const { return model_pick_; }

  private:
    AgentConfig config_;
    std::string model_pick_;
    std::shared_ptr<TurnExecutor> executor_;
    CallbackManager callbacks_;
    mutable std::mutex prompt_mu_;
    std::optional<std::string> runtime_system_prompt_;
    SharedHistory history_;
};

}  // namespace kestrova::agents
