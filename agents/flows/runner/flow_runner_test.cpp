/*
 * Small flows assembled in code are run against a scripted model or a fake turn executor, with no
 * server involved. The tests check what the runner refuses before it starts, which nodes become
 * steps, and what carries over from one run to the next. Most of them read the result from the
 * returned run and from the requests the fake model or executor kept, so a call that should not
 * happen shows up as an extra request.
 */
#include "agents/flows/runner/flow_runner.h"

#include <gtest/gtest.h>

#include "testing/flow_runner_support.h"
#include "testing/recording_callback.h"
#include "testing/scripted_model.h"

namespace kestrova::agents {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

class FlowRunnerTest : public testing::ScriptedModelTest {
  protected:
    // The tools manager is empty, so no flow here can rely on a registered tool. The callbacks are
    // the fixture's own, shared by the runners a test makes.
    FlowRunner make(FlowDefinition flow) {
        return FlowRunner(std::move(flow), scripted_providers(), sdk::ToolsManager{}, callbacks,
                          false);
    }
};

// The first two cases are refused by run_input itself, the last two while the tree is built. All
// four must come back as an error, not as a run with a failed status.
TEST_F(FlowRunnerTest, FailuresBeforeTheRunEmitNothing) {
    struct Case {
        std::string name;
        FlowDefinition flow;
        bool cancelled;
        std::string message;
    };
    std::vector<Case> cases;
    // The trigger is wired and the agent complete, so the requested stop is the one thing that can
    // fail this flow.
    cases.push_back({"cancelled",
                     flow_of(node("t", "message_trigger") + "," + agent("a"), edge("e", "t", "a")),
                     true, "Flow cancelled"});
    // Same nodes as above but no edge, which leaves the trigger leading nowhere.
    cases.push_back({"unwired trigger", flow_of(node("t", "message_trigger") + "," + agent("a")),
                     false,
                     "the Message Trigger isn't wired to anything — connect it to an agent"});
    // With no trigger node the wiring check is skipped, so the error comes from the build.
    cases.push_back({"route after an agent",
                     flow_of(agent("a") + "," + node("r", "route") + "," + agent("b")), false,
                     "Route node 'r' not yet supported in FlowRunner"});
    cases.push_back({"missing settings", flow_of(node("a", "agent")), false,
                     "Agent node 'a' missing agentConfig"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto runner = make(std::move(c.flow));
        if (c.cancelled) {
            std::stop_source stopped;
            stopped.request_stop();
            runner.set_cancel(stopped);
        }
        auto run = runner.run("x");
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().message(), c.message);
    }
    // Checked after the loop because the recorder and provider are shared by the cases: one event
    // or request from any of them would show here.
    EXPECT_EQ(recorder->size(), 0u);
    EXPECT_TRUE(provider->requests().empty());
}

// The wiring check looks at the flow as a whole, not at each trigger: t1 has no edge, yet the edge
// from t2 to the agent is enough.
TEST_F(FlowRunnerTest, AWiredLoopTriggerLetsAnUnwiredMessageTriggerPass) {
    provider->set_default(testing::ScriptedReply::text("done"));
    auto runner = make(flow_of(
        node("t1", "message_trigger") + "," + node("t2", "loop_message_trigger") + "," + agent("a"),
        edge("e", "t2", "a")));
    auto run = runner.run("x");
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->output, "done");
}

TEST_F(FlowRunnerTest, WithoutTriggerEveryTopLevelNodeRuns) {
    provider->set_default(testing::ScriptedReply::text("one"));
    // Two kinds of parent are compared: g1 sits in a group, other names the agent a as its parent.
    // There are no edges, and the steps are expected in document order.
    auto runner = make(flow_of(
        agent("a") + "," + node("grp", "group") + "," + agent("b") + "," +
        node("g1", "agent", R"(,"agentConfig":{"provider":"p","modelId":"m"})",
             R"(,"parentId":"grp")") +
        "," + node("other", "agent", R"(,"agentConfig":{"provider":"p"})", R"(,"parentId":"a")")));
    auto run = runner.run("x");
    ASSERT_TRUE(run) << run.error().message();
    Strings steps;
    for (const auto& step : run->steps) steps.push_back(step.node_id.str());
    // The group itself is no step; its child is; a child of a non-container is dropped.
    EXPECT_EQ(steps, (Strings{"a", "b", "g1"}));
}

TEST_F(FlowRunnerTest, OnlyNonRunningNodesGiveAnEmptyPipeline) {
    // The trigger is wired to an output node, so the wiring check passes although no agent exists.
    // The run must then complete with zero steps instead of failing.
    auto runner = make(flow_of(node("t", "message_trigger") + "," + node("o", "text_output") + "," +
                                   node("m", "basic_memory") + "," + node("tool", "tool"),
                               edge("e", "t", "o")));
    auto run = runner.run("input text");
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->status, PipelineStatus::Completed);
    EXPECT_TRUE(run->steps.empty());
    EXPECT_TRUE(provider->requests().empty());
}

TEST_F(FlowRunnerTest, SecondRunReusesTheTreeAndItsConversation) {
    provider->set_default(testing::ScriptedReply::text("answer"));
    auto runner = make(
        flow_of(node("t", "message_trigger") + "," + agent("a", R"({"conversationMemory":true})"),
                edge("e", "t", "a")));
    // Both calls go to one runner, so the second reuses the agent built by the first, along with
    // the conversation it holds.
    ASSERT_TRUE(runner.run("first"));
    ASSERT_TRUE(runner.run("second"));
    auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& messages = requests[1].messages;
    // The second request carries "first", the model's "answer" and then "second", which makes
    // three messages.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].content, "first");
    EXPECT_EQ(messages[1].role, llm::Role::Assistant);
    EXPECT_EQ(messages[2].content, "second");
}

// Each runner builds its own tree, so the history can pass from one to the other only through the
// Conversations object given to both.
TEST_F(FlowRunnerTest, SharedConversationsAcrossRunners) {
    provider->set_default(testing::ScriptedReply::text("answer"));
    Conversations conversations;
    // A fresh definition is made per runner because make takes the flow by value and moves it in.
    // Both use the node id "a", the key the history is looked up by.
    auto flow = [] {
        return flow_of(
            node("t", "message_trigger") + "," + agent("a", R"({"conversationMemory":true})"),
            edge("e", "t", "a"));
    };
    auto first = make(flow());
    first.set_conversations(conversations);
    ASSERT_TRUE(first.run("one"));
    auto second = make(flow());
    second.set_conversations(conversations);
    ASSERT_TRUE(second.run("two"));
    // The second runner's request holds "one", "answer" and "two"; its own answer then brings the
    // stored history to four. The test's copy sees all four, so copies of Conversations share
    // their contents.
    EXPECT_EQ(provider->requests()[1].messages.size(), 3u);
    EXPECT_EQ(conversations.history_for("a")->size(), 4u);
}

TEST_F(FlowRunnerTest, SettingsAndQueries) {
    auto runner = make(flow_of(agent("a", R"({"memoryAgent":"  "})")));
    EXPECT_FALSE(runner.is_cancelled());
    EXPECT_FALSE(runner.wears_memory());
    std::stop_source cancel;
    runner.set_cancel(cancel);
    EXPECT_FALSE(runner.is_cancelled());
    // The stop is requested on the test's copy after the runner took its own, and must still be
    // seen.
    cancel.request_stop();
    EXPECT_TRUE(runner.is_cancelled());

    // The agent is the second node, so the search has to go past one that names no memory agent.
    auto worn =
        make(flow_of(node("x", "text_output") + "," + agent("a", R"({"memoryAgent":" helper "})")));
    EXPECT_TRUE(worn.wears_memory());
    EXPECT_FALSE(make(flow_of("")).wears_memory());
}

TEST_F(FlowRunnerTest, RelayLaneWithMemory) {
    auto executor = std::make_shared<FakeTurnExecutor>();
    auto wear = std::make_shared<FakeMemoryWear>();
    std::stop_source cancel;
    // With an executor set, both agents hand over their turns. The tool "not_local" is absent from
    // the empty tools manager, and the run must succeed all the same.
    auto runner = make(flow_of(node("t", "message_trigger") + "," +
                                   agent("a", R"({"memoryAgent":"helper","tools":["not_local"]})") +
                                   "," + agent("b"),
                               edge("e1", "t", "a") + "," + edge("e2", "a", "b")));
    runner.set_turn_executor(executor).set_memory_wear(wear).set_cancel(cancel);
    auto run = runner.run("hi");
    ASSERT_TRUE(run) << run.error().message();
    // Agent a turns "hi" into "relay: hi", and b prefixes that output once more.
    EXPECT_EQ(run->output, "relay: relay: hi");
    ASSERT_EQ(executor->requests.size(), 2u);
    EXPECT_EQ(executor->requests[0].memory_block, "MEMORY\n\n");
    EXPECT_EQ(executor->requests[0].model_pick, "p");
    // Stop tokens compare equal when they share one stop state, so this proves the executor can
    // see the caller's stop.
    EXPECT_TRUE(executor->requests[0].stop == cancel.get_token());
    // Agent b names no memory agent, so its turn has no memory block and only a's turn is
    // recorded.
    EXPECT_FALSE(executor->requests[1].memory_block.has_value());
    EXPECT_EQ(wear->recorded.size(), 1u);
    EXPECT_TRUE(provider->requests().empty());

    // A failing turn fails its step and the run.
    executor->fail = true;
    auto failed = runner.run("again");
    // Unlike a refusal before the start, a failing turn still gives back a run; the failure is in
    // its status and the error text in its output.
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, PipelineStatus::Failed);
    EXPECT_EQ(failed->output, "no model binding");
}

TEST_F(FlowRunnerTest, ImagesReachTheFirstStep) {
    provider->set_default(testing::ScriptedReply::text("seen"));
    auto runner =
        make(flow_of(node("t", "message_trigger") + "," + agent("a"), edge("e", "t", "a")));
    // The text comes with one image as a data URL.
    AgentInput input{"look", {{"data:image/png;base64,AA", std::nullopt}}, std::nullopt};
    ASSERT_TRUE(runner.run_input(input));
    auto user = provider->requests().at(0).messages.back();
    // run_input was given a copy, so input is still whole and can supply the expected content.
    // Comparing with to_content shows that the image arrived along with the text.
    EXPECT_EQ(user.content, input.to_content());
}

}  // namespace
}  // namespace kestrova::agents
