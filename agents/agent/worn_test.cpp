/*
 * Checks how a memory block joins messages and prompts, how a tool result becomes a trail line,
 * and how WornAgent orders its work around an inner agent. The first tests call the free functions
 * directly with small literal inputs. The WornAgent tests put a fake memory and a fake inner agent
 * on either side of it; both fakes log what they receive and can be told to fail. Reading those
 * logs after a run shows which steps took place and with what values.
 */
#include "agents/agent/worn.h"

#include <gtest/gtest.h>

#include "testing/recording_callback.h"

namespace kestrova::agents {
namespace {

using Json = nlohmann::json;

// Covers the three forms of nothing to add: no block, an empty one, and one of white space alone.
TEST(WearBlockTest, NothingToAddReturnsNothing) {
    std::vector<llm::ChatMessage> messages{llm::ChatMessage::user("u")};
    for (std::optional<std::string> block :
         {std::optional<std::string>{}, std::optional<std::string>{""},
          std::optional<std::string>{" \n\t\n"}}) {
        EXPECT_FALSE(wear_block(messages, block).has_value());
    }
}

TEST(WearBlockTest, Placement) {
    struct Case {
        std::vector<llm::ChatMessage> messages;
        std::string block;
        std::vector<llm::ChatMessage> expected;
    };
    // A system message whose content is a JSON array instead of a string, needed to reach the
    // branch that replaces content rather than prefixing it.
    llm::ChatMessage parts_system;
    parts_system.role = llm::Role::System;
    parts_system.content = Json::array({Json{{"type", "text"}, {"text", "P"}}});
    // In order: an empty list, a list without a system message, one with a string system message,
    // and one with a system message made of parts. The first two trim the block's end because a
    // new message holds nothing else; the last two keep its line breaks.
    const std::vector<Case> cases = {
        {{}, "word\n\n", {llm::ChatMessage::system("word")}},
        {{llm::ChatMessage::user("u")},
         "  B \n",
         {llm::ChatMessage::system("  B"), llm::ChatMessage::user("u")}},
        {{llm::ChatMessage::system("P"), llm::ChatMessage::user("u")},
         "B\n\n",
         {llm::ChatMessage::system("B\n\nP"), llm::ChatMessage::user("u")}},
        {{parts_system}, "B\n", {llm::ChatMessage::system("B\n")}},
    };
    for (const auto& c : cases) {
        // A copy from before the call, compared afterwards to show that the caller's list is
        // untouched.
        auto before = c.messages;
        auto worn = wear_block(c.messages, c.block);
        ASSERT_TRUE(worn.has_value()) << c.block;
        EXPECT_EQ(*worn, c.expected) << c.block;
        EXPECT_EQ(c.messages, before);
    }
}

// The same block "B\n\n" keeps its line breaks in front of "P" but is trimmed to "B" when the base
// is empty. A blank block yields the base alone, even if that is empty too.
TEST(WornSystemPromptTest, Joining) {
    EXPECT_EQ(worn_system_prompt("B\n\n", "P"), "B\n\nP");
    EXPECT_EQ(worn_system_prompt("B\n\n", ""), "B");
    EXPECT_EQ(worn_system_prompt(std::nullopt, "P"), "P");
    EXPECT_EQ(worn_system_prompt("   ", "P"), "P");
    EXPECT_EQ(worn_system_prompt("   ", ""), "");
    EXPECT_EQ(worn_system_prompt(std::nullopt, ""), "");
}

TEST(ToolTrailTest, Lines) {
    // Both runs of white space, the two line breaks and the mix of spaces and a tab, fold to one
    // space each.
    EXPECT_EQ(tool_trail_line(ToolResultEntry{"c", "read_file", "one\n\ntwo  \t three", true}),
              "\u2190 read_file: one two three");
    EXPECT_EQ(tool_trail_line(ToolResultEntry{"c", "read_file", "  lead", false}),
              "\u2190 read_file (failed): lead");

    std::string exact;
    // These 300 characters take 600 bytes, so a limit counted in bytes would cut the line and fail
    // the next check.
    for (int i = 0; i < 300; ++i) exact += "\u00e9";  // 300 two-byte characters
    EXPECT_EQ(tool_trail_line(ToolResultEntry{"c", "t", exact, true}), "\u2190 t: " + exact);
    EXPECT_EQ(tool_trail_line(ToolResultEntry{"c", "t", exact + "x", true}),
              "\u2190 t: " + exact + "\u2026");
    // A space as the 301st character also counts.
    EXPECT_EQ(tool_trail_line(ToolResultEntry{"c", "t", exact + " x", true}),
              "\u2190 t: " + exact + "\u2026");
    // Trailing white space is never written, so it does not count as a 301st character and no
    // ellipsis appears.
    EXPECT_EQ(tool_trail_line(ToolResultEntry{"c", "t", exact + "   ", true}),
              "\u2190 t: " + exact);
    // The literal is split because a hex escape takes in every hex digit after it, and b would be
    // read as part of \xff.
    EXPECT_EQ(tool_trail_line(ToolResultEntry{"c", "t",
                                              "a\xff"
                                              "b",
                                              true}),
              "\u2190 t: a\ufffd"
              "b");
}

class FakeWear : public MemoryWear {
  public:
    [[nodiscard]] std::expected<std::string, AgentError> dress(const std::string& name,
                                                               const std::string& input) override {
        dressed.emplace_back(name, input);
        if (fail) return std::unexpected(AgentError::other("cloud down"));
        return block;
    }
    void record(const std::string& name, WornCall call) override {
        recorded.emplace_back(name, std::move(call));
    }

    bool fail = false;
    std::string block = "B\n\n";
    std::vector<std::pair<std::string, std::string>> dressed;
    std::vector<std::pair<std::string, WornCall>> recorded;
};

// Inner agent that logs each input before deciding whether to fail. Its tool output "hit  one" has
// two spaces on purpose, so the recorded trail shows that the folding took place.
class FakeInner : public BaseAgent {
  public:
    FakeInner() {
        config_.id = AgentId("inner-id");
        config_.name = "Inner";
    }
    const AgentId& id() const override { return config_.id; }
    const std::string& name() const override { return config_.name; }
    const AgentConfig& config() const override { return config_; }
    [[nodiscard]] std::expected<AgentResult, AgentError> run_input(AgentInput input,
                                                                   std::stop_token) override {
        inputs.push_back(input);
        if (fail) return std::unexpected(AgentError::other("inner failed"));
        AgentResult result;
        result.content = "answer";
        result.payload.text = "answer";
        result.payload.tool_results = {{"c1", "grep", "hit  one", true}};
        return result;
    }
    void set_runtime_system_prompt(std::string prompt) override {
        prompts.push_back(std::move(prompt));
    }
    void clear_memory() override { ++clears; }

    AgentConfig config_;
    bool fail = false;
    std::vector<AgentInput> inputs;
    std::vector<std::string> prompts;
    int clears = 0;
};

// Follows one successful run from dressing to record, then checks that the prompt and clear calls
// are forwarded.
TEST(WornAgentTest, DressRunRecord) {
    auto inner = std::make_shared<FakeInner>();
    auto wear = std::make_shared<FakeWear>();
    CallbackManager callbacks;
    // The wearing name "helper" differs from the inner name "Inner", so the checks can tell which
    // name the memory receives and which one callers see.
    WornAgent agent(inner, "helper", wear, callbacks);
    EXPECT_EQ(agent.id().str(), "inner-id");
    EXPECT_EQ(agent.name(), "Inner");
    // Comparing addresses shows that the inner agent's own config is returned, not a copy.
    EXPECT_EQ(&agent.config(), &inner->config());

    // The input already carries a block, which lets the test show that the memory's block replaces
    // it.
    AgentInput input{"question", {}, std::string("old block")};
    auto result = agent.run_input(input);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->content, "answer");
    // The size is asserted first, since indexing an empty log would be undefined; the same holds
    // for the other logs below.
    ASSERT_EQ(inner->inputs.size(), 1u);
    EXPECT_EQ(inner->inputs[0].memory_block, "B\n\n");
    EXPECT_EQ(inner->inputs[0].text, "question");
    ASSERT_EQ(wear->dressed.size(), 1u);
    EXPECT_EQ(wear->dressed[0], (std::pair<std::string, std::string>{"helper", "question"}));
    ASSERT_EQ(wear->recorded.size(), 1u);
    EXPECT_EQ(wear->recorded[0].first, "helper");
    EXPECT_EQ(wear->recorded[0].second, (WornCall{"question", "answer", {"\u2190 grep: hit one"}}));

    agent.set_runtime_system_prompt("p");
    agent.clear_memory();
    EXPECT_EQ(inner->prompts, std::vector<std::string>{"p"});
    EXPECT_EQ(inner->clears, 1);
}

// An empty block is not a failure: the inner agent still runs and receives a set but empty string.
// An unset optional would not compare equal to "".
TEST(WornAgentTest, EmptyBlockStillRuns) {
    auto inner = std::make_shared<FakeInner>();
    auto wear = std::make_shared<FakeWear>();
    wear->block = "";
    WornAgent agent(inner, "helper", wear, CallbackManager{});
    ASSERT_TRUE(agent.run("q"));
    ASSERT_EQ(inner->inputs.size(), 1u);
    EXPECT_EQ(inner->inputs[0].memory_block, "");
}

// A memory that fails stops the run before the inner agent is reached. The same text must appear
// in the returned error and in the single event, which carries the inner agent's id and name.
TEST(WornAgentTest, DressingFailure) {
    auto inner = std::make_shared<FakeInner>();
    auto wear = std::make_shared<FakeWear>();
    wear->fail = true;
    CallbackManager callbacks;
    auto recorder = std::make_shared<testing::RecordingCallback>();
    // Registered before the agent is built, because the constructor takes the manager by value.
    callbacks.register_callback(recorder);
    WornAgent agent(inner, "helper", wear, callbacks);
    auto result = agent.run("q");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "memory could not be put on: cloud down");
    EXPECT_TRUE(inner->inputs.empty());
    EXPECT_TRUE(wear->recorded.empty());
    auto events = recorder->events();
    ASSERT_EQ(events.size(), 1u);
    auto* error = events[0].get_if<CallbackEvent::AgentError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->node_id.str(), "inner-id");
    EXPECT_EQ(error->node_type, "agent");
    EXPECT_EQ(error->name, "Inner");
    EXPECT_EQ(error->error, "memory could not be put on: cloud down");
}

// The fake inner agent sends no events itself, so an empty recorder shows that the wrapper adds
// none for an inner failure.
TEST(WornAgentTest, InnerFailureIsPassedOnUnrecorded) {
    auto inner = std::make_shared<FakeInner>();
    inner->fail = true;
    auto wear = std::make_shared<FakeWear>();
    CallbackManager callbacks;
    auto recorder = std::make_shared<testing::RecordingCallback>();
    callbacks.register_callback(recorder);
    WornAgent agent(inner, "helper", wear, callbacks);
    auto result = agent.run("q");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "inner failed");
    EXPECT_TRUE(wear->recorded.empty());
    EXPECT_EQ(recorder->size(), 0u);
}

}  // namespace
}  // namespace kestrova::agents
