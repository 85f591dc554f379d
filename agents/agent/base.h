// The interface of a runnable agent, as pipelines hold it.
#pragma once

#include <expected>
#include <stop_token>
#include <string>

#include "agents/error.h"
#include "agents/types/agent.h"

namespace kestrova::agents {

// Held through std::shared_ptr; one agent may be reached by several holders
// and runs on whatever thread calls it. run and run_input block until the run
// has ended.
class BaseAgent {
  public:
    virtual ~BaseAgent() = default;

    virtual const AgentId& id() const = 0;
    virtual const std::string& name() const = 0;
    virtual const AgentConfig& config() const = 0;

    // Exactly run_input with the text, no pictures and no memory block.
    [[nodiscard]] virtual std::expected<AgentResult, AgentError> run(const std::string& text,
                                                                     std::stop_token stop = {}) {
        AgentInput input;
        input.text = text;
        return run_input(std::move(input), std::move(stop));
    }
    // `stop` is the stop of the run (or of the parallel branch) the agent works for: once it
    // is requested the agent starts no further model or tool call.
    [[nodiscard]] virtual std::expected<AgentResult, AgentError> run_input(
        AgentInput input, std::stop_token stop = {}) = 0;

    // The system prompt for later runs (resolved prompt templates).
    virtual void set_runtime_system_prompt(std::string prompt) = 0;
    // Empties the agent's conversation history, when it has one.
    virtual void clear_memory() = 0;
};

}  // namespace kestrova::agents
