// The local LLM agent: asks its model, runs the tools the model asks for,
// feeds the results back and asks again, until a final answer, the stop
// signal or the step limit; every step is reported as a run event.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent/agent_lifecycle_manager.h"
#include "agents/agent/base.h"
#include "agents/agent/conversation_memory.h"
#include "agents/agent/llm_caller.h"
#include "agents/callbacks/callback_manager.h"
#include "llm_core/manager.h"
#include "llm_core/types.h"
#include "sdk/tools_manager/tools_manager.h"

namespace kestrova::agents {

// The agent's side of the tools manager: runs a reply's tool calls one after
// another and reports each as BeforeToolCall / AfterToolCall.
class ToolExecutor {
  public:
    ToolExecutor(sdk::ToolsManager tools, CallbackManager callbacks)
        : tools_(std::move(tools)), callbacks_(std::move(callbacks)) {}

    void register_tool(std::shared_ptr<sdk::Tool> tool) const;
    // Absent (rather than empty) when no tool is stored.
    std::optional<std::vector<nlohmann::json>> get_schemas() const;
    // Runs the calls in order, appending one tool message per call to
    // `messages`. A failing tool gives "Tool error: {}" as its output. Once
    // `stop` is requested no further call starts (a call in progress runs to
    // its end) and nothing more is reported.
    std::vector<ToolResultEntry> execute_all(std::vector<llm::ToolCall> calls,
                                             const NodeId& node_id,
                                             std::vector<llm::ChatMessage>& messages,
                                             std::stop_token stop = {}) const;

  private:
    mutable sdk::ToolsManager tools_;
    CallbackManager callbacks_;
};

// The feedback-loop stop signal of one agent.
class StopControl {
  public:
    explicit StopControl(bool enabled);

    // Registers the stop tool once for the agent's life, the first time any
    // run asks; concurrent first runs register it exactly once.
    void ensure_stop_tool(const ToolExecutor& executor);
    // Lowers the flag (start of every run).
    void lower();
    bool raised() const;

  private:
    std::shared_ptr<std::atomic<bool>> stop_flag_;  // present exactly when enabled
    std::atomic<bool> registered_{false};
    bool enabled_;
};

class Agent : public BaseAgent {
  public:
    // Resolves a unified model reference, when the settings carry one, into
    // provider and model id (a warning on standard error when it cannot).
    Agent(AgentConfig config, llm::LlmProviderManager providers, sdk::ToolsManager tools,
          CallbackManager callbacks);
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Gives the agent conversation memory over a shared history; an earlier
    // memory is dropped. Call before the agent is shared.
    void with_conversation(SharedHistory history);

    const AgentId& id() const override { return config_.id; }
    const std::string& name() const override { return config_.name; }
    const AgentConfig& config() const override { return config_; }
    // Once `stop` is requested the agent starts no further model or tool call,
    // closes the model stream in progress, reports nothing more and ends as
    // cancelled ("Flow cancelled"); a tool call in progress runs to its end.
    [[nodiscard]] std::expected<AgentResult, AgentError> run_input(
        AgentInput input, std::stop_token stop = {}) override;
    void set_runtime_system_prompt(std::string prompt) override;
    void clear_memory() override;

    bool has_memory() const { return memory_ != nullptr; }

  private:
    // The system prompt in force for a run without memory: the runtime prompt
    // when one was set (even an empty one), else the configured prompt.
    std::string own_system_prompt() const;

    AgentConfig config_;
    std::unique_ptr<ConversationMemory> memory_;
    AgentLifecycleManager lifecycle_;
    StopControl stop_control_;
    LlmCaller llm_caller_;
    ToolExecutor tool_executor_;
    CallbackManager callbacks_;
    // Agents without memory keep their runtime prompt here, so prompts with
    // resolved templates reach them too.
    mutable std::mutex prompt_mu_;
    std::optional<std::string> runtime_system_prompt_;
};

}  // namespace kestrova::agents
