// The failures of agents and pipelines. Each kind shows a fixed text; the
// error reaches the UI only as that text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "llm_core/error.h"
#include "sdk/tools_manager/tool.h"

namespace kestrova::agents {

class AgentError {
  public:
    struct AgentNotFound {
        std::string id;
    };
    struct MaxStepsExceeded {
        std::uint32_t steps = 0;
    };
    struct Llm {
        llm::LlmError error;
    };
    struct Tool {
        sdk::ToolError error;
    };
    struct Cancelled {};
    struct Other {
        std::string message;
    };
    using Kind = std::variant<AgentNotFound, MaxStepsExceeded, Llm, Tool, Cancelled, Other>;

    static AgentError agent_not_found(std::string id) {
        return AgentError(AgentNotFound{std::move(id)});
    }
    static AgentError max_steps_exceeded(std::uint32_t steps) {
        return AgentError(MaxStepsExceeded{steps});
    }
    static AgentError llm(llm::LlmError error) { return AgentError(Llm{std::move(error)}); }
    static AgentError tool(sdk::ToolError error) { return AgentError(Tool{std::move(error)}); }
    static AgentError cancelled() { return AgentError(Cancelled{}); }
    static AgentError other(std::string message) { return AgentError(Other{std::move(message)}); }

    explicit AgentError(Kind kind) : kind_(std::move(kind)) {}

    const Kind& kind() const { return kind_; }
    bool is_cancelled() const { return std::holds_alternative<Cancelled>(kind_); }

    // "Agent not found: {}", "Max steps exceeded: {}", "LLM error: {}",
    // "Tool error: {}", "Flow cancelled", or the ready-made sentence of Other.
    std::string message() const;

  private:
    Kind kind_;
};

inline std::string to_string(const AgentError& error) {
    return error.message();
}

}  // namespace kestrova::agents
