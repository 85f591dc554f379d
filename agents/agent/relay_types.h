// Handing an agent turn elsewhere: the turn request and reply, and the
// executor interface that runs a whole turn (model, tool calls, events) on
// the caller's behalf.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agents/callbacks/callback_manager.h"
#include "agents/error.h"
#include "agents/types/agent.h"
#include "llm_core/types.h"

namespace kestrova::agents {

struct TurnRequest {
    AgentId agent_id;
    std::string agent_name;
    std::string model_pick;
    // The runtime prompt when one is set, else the configured one; never
    // joined with the memory block (the executor joins them).
    std::string system_prompt;
    // The conversation so far, then the new user message.
    std::vector<llm::ChatMessage> messages;
    // Passed on as written, unknown words included: the far side judges them.
    ReasoningFormatSetting reasoning_format{ReasoningFormatSetting::parse("")};
    std::vector<std::string> tool_ids;
    std::optional<std::string> memory_block;
    std::optional<float> temperature;
    std::uint32_t max_steps = 50;
    bool can_stop_feedback = false;
    // The executor reports the turn's run events here.
    CallbackManager callbacks;
    // The run's stop (or its parallel branch's): once requested, the executor ends the turn
    // and closes its stream.
    std::stop_token stop;
};

struct TurnReply {
    std::string text;
    std::vector<ToolResultEntry> tool_results;
    // Assistant messages with tool calls, tool messages, the final message.
    std::vector<llm::ChatMessage> messages;
    bool is_stop = false;
    std::optional<llm::Usage> usage;
};

// Runs whole agent turns. Shared by every relay agent of a run and called
// from parallel branches at once.
class TurnExecutor {
  public:
    virtual ~TurnExecutor() = default;
    // Blocks until the turn has ended.
    [[nodiscard]] virtual std::expected<TurnReply, AgentError> execute_turn(
        TurnRequest request) = 0;
};

}  // namespace kestrova::agents
