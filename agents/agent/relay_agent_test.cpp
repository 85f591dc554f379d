/*
 * Checks what the agent sends and what it remembers, using an in-memory executor in place of a
 * real turn. A test builds an agent around the fake, runs it, then inspects the recorded requests,
 * the result or the shared history. It keeps its own pointers to the fake and the history, so it
 * can change the fake's answer between runs and see what the agent wrote.
 */
#include "agents/agent/relay_agent.h"

#include <gtest/gtest.h>

namespace kestrova::agents {
namespace {

using Json = nlohmann::json;

// Answers, fails or reports the run's stop, and keeps every request.
class FakeTurnExecutor : public TurnExecutor {
  public:
    // Records the request before choosing an outcome, so stopped and failed turns are kept too. A
    // requested stop wins over `fail`.
    [[nodiscard]] std::expected<TurnReply, AgentError> execute_turn(TurnRequest request) override {
        requests.push_back(request);
        if (request.stop.stop_requested())
            return std::unexpected(AgentError::other("relay turn stopped"));
        if (fail) return std::unexpected(AgentError::other("no model binding for pick"));
        return reply;
    }
    std::vector<TurnRequest> requests;
    // One tool result and no messages, which sends the agent down the path that stores the text as
    // a single assistant message.
    TurnReply reply{"the reply", {{"c1", "read_file", "text", true}}, {}, false, std::nullopt};
    bool fail = false;
};

// The step limit and the feedback flag differ from the TurnRequest defaults (7 against 50, true
// against false), so a field that is not copied shows up. The repeated read_file lets the id check
// cover duplicates.
AgentConfig config() {
    AgentConfig c;
    c.id = AgentId("r1");
    c.name = "Relay";
    c.system_prompt = "configured";
    c.reasoning_format = ReasoningFormatSetting::parse("think_tags");
    c.tools = {ToolEntry{"read_file", Json{{"max", 1}}}, ToolEntry{"grep", std::nullopt},
               ToolEntry{"read_file", std::nullopt}};
    c.temperature = 0.25f;
    c.max_steps = 7;
    c.can_stop_feedback = true;
    return c;
}

TEST(RelayAgentTest, RequestCarriesTheTurn) {
    auto executor = std::make_shared<FakeTurnExecutor>();
    std::stop_source stop;
    RelayAgent agent(config(), "fast-model", executor, CallbackManager{});
    AgentInput input{"hello", {ImageRef{"u", std::nullopt}}, std::string("BLOCK\n")};
    auto result = agent.run_input(input, stop.get_token());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->content, "the reply");
    EXPECT_EQ(result->payload.text, "the reply");
    EXPECT_EQ(result->payload.tool_results.size(), 1u);
    EXPECT_FALSE(result->is_stop);

    ASSERT_EQ(executor->requests.size(), 1u);
    const auto& request = executor->requests[0];
    EXPECT_EQ(request.agent_id.str(), "r1");
    EXPECT_EQ(request.agent_name, "Relay");
    EXPECT_EQ(request.model_pick, "fast-model");
    EXPECT_EQ(request.system_prompt, "configured");
    ASSERT_EQ(request.messages.size(), 1u);
    EXPECT_EQ(request.messages[0].content, input.to_content());
    EXPECT_EQ(request.reasoning_format.word(), "think_tags");
    // Ids keep the configured order and the repeat; the tools' own settings are not part of them.
    EXPECT_EQ(request.tool_ids, (std::vector<std::string>{"read_file", "grep", "read_file"}));
    EXPECT_EQ(request.memory_block, "BLOCK\n");
    EXPECT_EQ(request.temperature, 0.25f);
    EXPECT_EQ(request.max_steps, 7u);
    EXPECT_TRUE(request.can_stop_feedback);
    // Tokens compare equal when they refer to the same stop state, so this shows the caller's
    // token was passed through.
    EXPECT_TRUE(request.stop == stop.get_token());
}

// Follows one history through its sizes: 2 seeded, 4 after a text reply, 8 after a reply with
// three messages, still 8 after a failure, 0 after clearing.
TEST(RelayAgentTest, HistoryGrowsOnlyOnSuccess) {
    auto executor = std::make_shared<FakeTurnExecutor>();
    RelayAgent agent(config(), "m", executor, CallbackManager{});
    auto history = std::make_shared<History>();
    history->append(std::vector{llm::ChatMessage::user("u0"), llm::ChatMessage::assistant("a0")});
    agent.with_conversation(history);

    ASSERT_TRUE(agent.run("q1"));
    // The two seeded messages plus q1; the reply is not written until the turn returns.
    EXPECT_EQ(executor->requests[0].messages.size(), 3u);
    auto after_first = history->snapshot();
    ASSERT_EQ(after_first.size(), 4u);
    EXPECT_EQ(after_first[2], llm::ChatMessage::user("q1"));
    EXPECT_EQ(after_first[3], llm::ChatMessage::assistant("the reply"));

    executor->reply.messages = {llm::ChatMessage::assistant("m1"), llm::ChatMessage::tool("c", "t"),
                                llm::ChatMessage::assistant("m3")};
    executor->reply.is_stop = true;
    auto stopped = agent.run("q2");
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->is_stop);
    EXPECT_EQ(history->size(), 8u);

    executor->fail = true;
    auto failed = agent.run("q3");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "no model binding for pick");
    EXPECT_EQ(history->size(), 8u);

    // The runtime prompt lives outside the history, so clearing memory leaves it in force.
    agent.set_runtime_system_prompt("kept");
    agent.clear_memory();
    EXPECT_EQ(history->size(), 0u);
    executor->fail = false;
    ASSERT_TRUE(agent.run("q4"));
    EXPECT_EQ(executor->requests.back().system_prompt, "kept");
}

TEST(RelayAgentTest, WithoutHistoryNothingIsKept) {
    auto executor = std::make_shared<FakeTurnExecutor>();
    RelayAgent agent(config(), "m", executor, CallbackManager{});
    ASSERT_TRUE(agent.run("a"));
    ASSERT_TRUE(agent.run("b"));
    // Just "b" itself: the first turn left nothing to send along.
    EXPECT_EQ(executor->requests[1].messages.size(), 1u);
    agent.clear_memory();  // no history: nothing happens

    // Set but empty, so it still replaces "configured".
    agent.set_runtime_system_prompt("");
    ASSERT_TRUE(agent.run("c"));
    EXPECT_EQ(executor->requests.back().system_prompt, "");
}

// Only the history attached last receives the turn: x and its reply make two.
TEST(RelayAgentTest, SecondConversationReplacesTheFirst) {
    auto executor = std::make_shared<FakeTurnExecutor>();
    RelayAgent agent(config(), "m", executor, CallbackManager{});
    auto first = std::make_shared<History>();
    auto second = std::make_shared<History>();
    agent.with_conversation(first);
    agent.with_conversation(second);
    ASSERT_TRUE(agent.run("x"));
    EXPECT_EQ(first->size(), 0u);
    EXPECT_EQ(second->size(), 2u);
}

// The stop is requested before the run, so the fake sees it through the request's token and
// answers with an error, which must leave the history empty.
TEST(RelayAgentTest, StoppedTurnFromTheRunStop) {
    auto executor = std::make_shared<FakeTurnExecutor>();
    std::stop_source stop;
    stop.request_stop();
    RelayAgent agent(config(), "m", executor, CallbackManager{});
    auto history = std::make_shared<History>();
    agent.with_conversation(history);
    auto result = agent.run("x", stop.get_token());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "relay turn stopped");
    EXPECT_EQ(history->size(), 0u);
}

}  // namespace
}  // namespace kestrova::agents
