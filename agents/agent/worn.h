// Wearing a long-lived memory: the block a memory hands an agent before a run,
// how that block joins a conversation and a system prompt, and the agent that
// wears a memory for another agent.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent/base.h"
#include "agents/callbacks/callback_manager.h"
#include "agents/error.h"
#include "agents/types/agent.h"
#include "llm_core/types.h"

namespace kestrova::agents {

// The message list with the block in front of the system prompt. Returns
// nullopt when there is nothing to add (no block, or a blank one): the caller
// then uses its own list as it is, uncopied. The caller's list never changes.
std::optional<std::vector<llm::ChatMessage>> wear_block(
    const std::vector<llm::ChatMessage>& messages, const std::optional<std::string>& block);

// The block, then the base prompt, with no separator of their own (the
// block's trailing line breaks separate them); the block's trailing white
// space is dropped only when nothing follows it.
std::string worn_system_prompt(const std::optional<std::string>& block, std::string_view base);

// What one finished run leaves in the memory.
struct WornCall {
    std::string prompt;
    std::string answer;
    std::vector<std::string> tool_trail;

    bool operator==(const WornCall&) const = default;
};

// A long-lived memory an agent wears. Shared by parallel branches; an
// implementation serialises its own state.
class MemoryWear {
  public:
    virtual ~MemoryWear() = default;
    // The block that fits this input (possibly empty). Blocks until ready.
    [[nodiscard]] virtual std::expected<std::string, AgentError> dress(
        const std::string& name, const std::string& input) = 0;
    // Keeps one finished run; cannot fail.
    virtual void record(const std::string& name, WornCall call) = 0;
};

// "← {tool}[ (failed)]: {output}" with the output's white space runs folded
// to single spaces and cut after 300 characters with "…".
std::string tool_trail_line(const ToolResultEntry& entry);

class WornAgent : public BaseAgent {
  public:
    WornAgent(std::shared_ptr<BaseAgent> inner, std::string name,
              std::shared_ptr<MemoryWear> memory_wear, CallbackManager callbacks);

    const AgentId& id() const override { return inner_->id(); }
    const std::string& name() const override { return inner_->name(); }
    const AgentConfig& config() const override { return inner_->config(); }
    // A stopped run asks the memory for nothing; `stop` goes to the inner agent.
    [[nodiscard]] std::expected<AgentResult, AgentError> run_input(
        AgentInput input, std::stop_token stop = {}) override;
    void set_runtime_system_prompt(std::string prompt) override {
        inner_->set_runtime_system_prompt(std::move(prompt));
    }
    void clear_memory() override { inner_->clear_memory(); }

    // The name under which the memory knows this agent.
    const std::string& wearing_name() const { return name_; }

  private:
    std::shared_ptr<BaseAgent> inner_;
    std::string name_;
    std::shared_ptr<MemoryWear> memory_wear_;
    CallbackManager callbacks_;
};

}  // namespace kestrova::agents
