/*
 * Compares the text of each error kind with the expected sentence and checks how cancellation is
 * recognised.
 */
#include "agents/error.h"

#include <gtest/gtest.h>

namespace kestrova::agents {
namespace {

TEST(AgentErrorTest, Texts) {
    // 4294967295 is the largest 32-bit unsigned value, so the step count must print without
    // turning negative. Nested errors bring their own text after the prefix.
    const std::vector<std::pair<AgentError, std::string>> cases = {
        {AgentError::agent_not_found("a1"), "Agent not found: a1"},
        {AgentError::max_steps_exceeded(4294967295u), "Max steps exceeded: 4294967295"},
        {AgentError::llm(llm::LlmError::other("Provider 'x' not found")),
         "LLM error: Provider 'x' not found"},
        {AgentError::llm(llm::LlmError::api(429, "slow down")),
         "LLM error: API error (429): slow down"},
        {AgentError::tool(sdk::ToolError::tool_not_found("grep")),
         "Tool error: Tool not found: grep"},
        {AgentError::cancelled(), "Flow cancelled"},
        {AgentError::other("plain sentence"), "plain sentence"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
    EXPECT_TRUE(AgentError::cancelled().is_cancelled());
    // The text equals that of a cancellation, but is_cancelled looks at the kind held, not at the
    // message.
    EXPECT_FALSE(AgentError::other("Flow cancelled").is_cancelled());
}

}  // namespace
}  // namespace kestrova::agents
