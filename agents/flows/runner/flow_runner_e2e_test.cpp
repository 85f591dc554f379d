// Whole flow documents, one per shape, run against the loopback OpenAI-compatible endpoint with
// tools from a small registry.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agents/flows/runner/flow_runner.h"
#include "testing/echo_chat_server.h"
#include "testing/fake_openai_server.h"
#include "testing/loopback_model.h"

namespace kestrova::agents {
namespace {

using Json = nlohmann::json;
using Strings = std::vector<std::string>;

FlowDefinition fixture(const std::string& name) {
    std::ifstream in(std::filesystem::path(KESTROVA_RUNNER_TESTDATA) / name);
    std::stringstream text;
    text << in.rdbuf();
    auto flow = FlowDefinition::from_json(Json::parse(text.str()));
    if (!flow) throw std::runtime_error(name + ": " + flow.error());
    return std::move(*flow);
}

class FlowRunnerE2eTest : public testing::LoopbackModelTest<testing::EchoChatServer> {
  protected:
    FlowRunner runner(const std::string& name) {
        return FlowRunner(fixture(name), testing::local_providers(server.base_url()), tools,
                          callbacks, false);
    }

    // The events of one node, by type.
    Strings types_of(const std::string& node_id) {
        Strings out;
        for (const auto& event : recorder->events()) {
            if (event.node_id().str() == node_id) out.emplace_back(event.type_name());
        }
        return out;
    }
};

TEST_F(FlowRunnerE2eTest, SingleAgentWithTool) {
    auto flow = runner("single_agent.json");
    auto run = flow.run("make it loud");
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->status, PipelineStatus::Completed);
    EXPECT_EQ(run->output, "Shouter: MAKE IT LOUD");
    EXPECT_EQ(
        recorder->types(),
        (Strings{"PipelineStart", "PipelineStepStart", "AgentInit", "BeforeLlmCall", "AfterLlmCall",
                 "BeforeToolCall", "AfterToolCall", "BeforeLlmCall", "LlmDelta", "LlmDelta",
                 "AfterLlmCall", "AgentCompleted", "PipelineStepDone", "PipelineCompleted"}));
    auto events = recorder->json_of("single");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["type"], "PipelineStart");
    EXPECT_EQ(events.back()["type"], "PipelineCompleted");
    auto agent = recorder->json_of("shouter");
    EXPECT_EQ(agent[1]["system_prompt"], "Shouter [tool]");
    EXPECT_EQ(agent[4]["tool_name"], "upper");
    EXPECT_EQ(agent[5]["result"], "MAKE IT LOUD");
}

TEST_F(FlowRunnerE2eTest, ChainRunsInWiringOrder) {
    auto flow = runner("chain.json");
    auto run = flow.run("topic");
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->status, PipelineStatus::Completed);
    EXPECT_EQ(run->output, "B: A: topic");
    ASSERT_EQ(run->steps.size(), 2u);
    EXPECT_EQ(run->steps[0].node_id.str(), "a");
    EXPECT_EQ(run->steps[1].node_id.str(), "b");
    const Strings agent{"AgentInit", "BeforeLlmCall", "LlmDelta",
                        "LlmDelta",  "AfterLlmCall",  "AgentCompleted"};
    Strings expected{"PipelineStart", "PipelineStepStart"};
    expected.insert(expected.end(), agent.begin(), agent.end());
    expected.insert(expected.end(), {"PipelineStepDone", "PipelineStepStart"});
    expected.insert(expected.end(), agent.begin(), agent.end());
    expected.insert(expected.end(), {"PipelineStepDone", "PipelineCompleted"});
    EXPECT_EQ(recorder->types(), expected);
}

TEST_F(FlowRunnerE2eTest, ParallelBranchesThenASummaryReadingBoth) {
    auto flow = runner("parallel.json");
    auto run = flow.run("topic");
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->status, PipelineStatus::Completed);
    // The summary takes the parallel step's output: the last branch to finish. Its read keys
    // name the branches, whose outputs live in the parallel pipeline's own context, so they
    // fall back to that output.
    EXPECT_TRUE(run->output == "Summary: A: topic" || run->output == "Summary: B: topic")
        << run->output;
    // Each branch's agent reports its own step whole and in order, whatever the interleaving.
    const Strings step{"PipelineStepStart", "AgentInit",    "BeforeLlmCall",  "LlmDelta",
                       "LlmDelta",          "AfterLlmCall", "AgentCompleted", "PipelineStepDone"};
    EXPECT_EQ(types_of("a"), step);
    EXPECT_EQ(types_of("b"), step);
    EXPECT_EQ(types_of("summary"), step);
    for (const auto* id : {"a", "b"}) {
        auto events = recorder->json_of(id);
        EXPECT_EQ(events[6]["payload"]["text"],
                  std::string(id == std::string("a") ? "A" : "B") + ": topic");
    }
    EXPECT_EQ(types_of("par"), (Strings{"PipelineStepStart", "PipelineStart", "PipelineCompleted",
                                        "PipelineStepDone"}));
}

TEST_F(FlowRunnerE2eTest, FeedbackLoopStopsWhenTheCriticIsSatisfied) {
    auto flow = runner("feedback_loop.json");
    auto run = flow.run("topic");
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->status, PipelineStatus::Completed);
    EXPECT_EQ(run->output, "Writer: Critic: Writer: topic");
    auto loop = recorder->json_of("loop");
    int iterations = 0;
    for (const auto& e : loop) {
        if (e["type"] == "FeedbackLoopIteration") {
            EXPECT_EQ(e["iteration"], iterations++);
            EXPECT_EQ(e["max_iterations"], 4);
        }
    }
    EXPECT_EQ(iterations, 2);
    auto critic = recorder->json_of("critic");
    Strings reasons;
    for (const auto& e : critic) {
        if (e["type"] == "AgentCompleted") reasons.push_back(e["reason"]);
    }
    EXPECT_EQ(reasons, (Strings{"final_answer", "stop_feedback"}));
}

TEST_F(FlowRunnerE2eTest, NestedLinearPipelines) {
    auto flow = runner("nested.json");
    auto run = flow.run("topic");
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->status, PipelineStatus::Completed);
    EXPECT_EQ(run->output, "Y: X: topic");
    // A nested pipeline is a step of its parent and a pipeline of its own.
    const Strings nested_step{"PipelineStepStart", "PipelineStart", "PipelineCompleted",
                              "PipelineStepDone"};
    EXPECT_EQ(types_of("outer"), nested_step);
    EXPECT_EQ(types_of("inner"), nested_step);
    EXPECT_EQ(types_of("nested"), (Strings{"PipelineStart", "PipelineCompleted"}));
    ASSERT_EQ(run->steps.size(), 1u);
    EXPECT_EQ(run->steps[0].node_id.str(), "outer");
}

// A stop from another thread while the first agent waits for its model: that call is given up
// at once, nothing more is reported, and the next step never starts.
TEST_F(FlowRunnerE2eTest, StopFromAnotherThreadEndsTheModelCallInProgress) {
    server.set_delay(std::chrono::milliseconds(200));
    std::stop_source cancel;
    auto flow = runner("chain.json");
    flow.set_cancel(cancel);

    // A listener tells the canceller when the first model call has begun.
    struct Signal : Callback {
        void on_event(const CallbackEvent& event) override {
            if (event.is<CallbackEvent::BeforeLlmCall>()) {
                std::lock_guard lock(mu);
                started = true;
                cv.notify_all();
            }
        }
        std::mutex mu;
        std::condition_variable cv;
        bool started = false;
    };
    auto signal = std::make_shared<Signal>();
    callbacks.register_callback(signal);
    std::jthread canceller([&] {
        {
            std::unique_lock lock(signal->mu);
            signal->cv.wait(lock, [&] { return signal->started; });
        }
        // The request has reached the model, which is still thinking.
        ASSERT_TRUE(server.server().wait_for_requests(1, std::chrono::seconds(30)));
        cancel.request_stop();
    });

    auto run = flow.run("topic");
    canceller.join();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "Flow cancelled");
    EXPECT_TRUE(flow.is_cancelled());
    EXPECT_EQ(server.request_count(), 1u);
    // The step in progress reports nothing after its model call began; the next never starts.
    EXPECT_EQ(types_of("a"), (Strings{"PipelineStepStart", "AgentInit", "BeforeLlmCall"}));
    EXPECT_TRUE(types_of("b").empty());
    ASSERT_FALSE(recorder->events().empty());
    EXPECT_EQ(recorder->events().back().type_name(), "BeforeLlmCall");
}

// The user's stop while a model streams its reply: the connection is closed at once (the
// server notices long before the reply's 4 s are up), nothing is reported after the stop, the
// next step never starts and the run ends as "Flow cancelled".
TEST_F(FlowRunnerE2eTest, StopMidStreamClosesTheConnection) {
    using namespace std::chrono_literals;
    testing::FakeOpenAiServer slow;
    ASSERT_TRUE(slow.start());
    auto reply = testing::ScriptedResponse::stream(
        {testing::Chunk{R"(data: {"choices":[{"delta":{"content":"first"}}]})"
                        "\n\n",
                        0ms},
         testing::Chunk{R"(data: {"choices":[{"delta":{"content":"late"}}]})"
                        "\n\n",
                        4s},
         testing::Chunk{"data: [DONE]\n\n", 0ms}});
    reply.heartbeat = 50ms;
    slow.reply_with(reply);

    FlowRunner flow(fixture("chain.json"), testing::local_providers(slow.base_url()), tools,
                    callbacks, false);
    std::stop_source cancel;
    flow.set_cancel(cancel);

    // The user presses stop as the first piece of the reply is shown.
    struct StopOnDelta : Callback {
        explicit StopOnDelta(std::stop_source s) : stop(std::move(s)) {}
        void on_event(const CallbackEvent& event) override {
            if (event.is<CallbackEvent::LlmDelta>()) stop.request_stop();
        }
        std::stop_source stop;
    };
    callbacks.register_callback(std::make_shared<StopOnDelta>(cancel));

    auto run = flow.run("topic");
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "Flow cancelled");
    EXPECT_TRUE(slow.server().wait_for_client_closes(1, 3s));
    EXPECT_EQ(slow.requests().size(), 1u);
    EXPECT_EQ(types_of("a"),
              (Strings{"PipelineStepStart", "AgentInit", "BeforeLlmCall", "LlmDelta"}));
    EXPECT_TRUE(types_of("b").empty());
    EXPECT_EQ(recorder->events().back().type_name(), "LlmDelta");
}

}  // namespace
}  // namespace kestrova::agents
