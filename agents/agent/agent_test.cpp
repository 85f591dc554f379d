/*
 * Runs the agent against a scripted model and checks three things side by side: the result, the
 * events recorded and the requests the model received. Each test queues its replies on the
 * provider before the run, and the agent takes them one per model call, with a default reply for
 * tests that need an open-ended supply. Tools, callbacks and the provider are shared by all agents
 * of a test, so request and call counts add up across several runs. The later tests attach a
 * History and check what is saved in it, at the end also with two agents running at once.
 */
#include "agents/agent/agent.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testing/recording_callback.h"
#include "testing/scripted_model.h"

namespace kestrova::agents {
namespace {

using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// Answers with "echo:" and its arguments; counts its calls.
class EchoTool : public sdk::Tool {
  public:
    // The id is a parameter so that subclasses can register under their own name beside the plain
    // echo tool.
    explicit EchoTool(std::string id = "echo") : id_(std::move(id)) {}
    std::string_view id() const override { return id_; }
    std::string_view name() const override { return id_; }
    std::string_view description() const override { return "echoes"; }
    nlohmann::json schema() const override {
        return Json{{"type", "function"},
                    {"function", {{"name", id_}, {"parameters", Json::object()}}}};
    }
    [[nodiscard]] std::expected<std::string, sdk::ToolError> execute(
        std::string_view arguments) override {
        ++calls;
        return "echo:" + std::string(arguments);
    }
    // Atomic because one tool object serves several agents, and the last test runs them on
    // separate threads.
    std::atomic<int> calls{0};

  private:
    std::string id_;
};

class FailingTool : public EchoTool {
  public:
    // Its execute replaces the counting one, so calls stays at 0 however often this tool is run.
    FailingTool() : EchoTool("broken") {}
    [[nodiscard]] std::expected<std::string, sdk::ToolError> execute(std::string_view) override {
        return std::unexpected(sdk::ToolError::execution_failed("disk on fire"));
    }
};

// Takes name, arguments, id in that order. All three are strings, so swapped arguments would
// compile unnoticed.
llm::StreamEvent::ToolCall tool_call(std::string name, std::string args, std::string id) {
    return llm::StreamEvent::ToolCall{std::move(name), std::move(args), std::move(id)};
}

class AgentTest : public testing::ScriptedModelTest {
  protected:
    // These two tools are in every test of this fixture, so a request offers two tools unless the
    // test adds one or turns on can_stop_feedback.
    AgentTest() {
        tools.register_tool(echo);
        tools.register_tool(std::make_shared<FailingTool>());
    }

    // Fills in the provider and model id where they are blank and keeps any the test has set.
    std::shared_ptr<Agent> make_agent(AgentConfig config) {
        if (config.provider.empty()) config.provider = "p";
        if (config.model_id.empty()) config.model_id = "model-x";
        return std::make_shared<Agent>(std::move(config), scripted_providers(), tools, callbacks);
    }
    // The id a1 is what the tests pass to json_of to pick out this agent's events.
    std::shared_ptr<Agent> make_agent() {
        AgentConfig config;
        config.id = AgentId("a1");
        config.name = "Writer";
        config.system_prompt = "You write.";
        return make_agent(std::move(config));
    }

    // Kept here as well as in the manager, so that a test can read the call counter of the very
    // object the agent runs.
    std::shared_ptr<EchoTool> echo = std::make_shared<EchoTool>();
    sdk::ToolsManager tools;
};

// A stop that arrives while a tool runs: that tool runs to its end, but no further tool or
// model call starts, nothing more is reported, and the run ends as cancelled. A run stopped
// before it starts asks the model nothing.
TEST_F(AgentTest, StopLetsTheToolInProgressFinishAndStartsNothingMore) {
    std::stop_source stop;
    class StoppingTool : public EchoTool {
      public:
        explicit StoppingTool(std::stop_source& s) : EchoTool("stopper"), stop_(s) {}
        [[nodiscard]] std::expected<std::string, sdk::ToolError> execute(
            std::string_view) override {
            stop_.request_stop();  // the user presses stop while this call is running
            ++calls;
            return "finished anyway";
        }

      private:
        std::stop_source& stop_;
    };
    auto stopper = std::make_shared<StoppingTool>(stop);
    tools.register_tool(stopper);
    // Both calls arrive in one reply, so the stop falls between two tools of the same step and the
    // echo call must be dropped.
    provider->push(testing::ScriptedReply::tools(
        {tool_call("stopper", "{}", "call_1"), tool_call("echo", "{}", "call_2")}));
    // Bait: if the agent went on after the stop, it would take this reply and the request count
    // would become 2.
    provider->push(testing::ScriptedReply::text("never asked"));
    auto agent = make_agent();
    auto result = agent->run("go", stop.get_token());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Flow cancelled");
    EXPECT_EQ(stopper->calls.load(), 1);
    EXPECT_EQ(echo->calls.load(), 0);
    EXPECT_EQ(provider->requests().size(), 1u);
    // There is no AfterToolCall although the tool returned normally, and no AgentError although
    // the run failed: a stopped run falls silent at once.
    EXPECT_EQ(recorder->types(),
              (Strings{"AgentInit", "BeforeLlmCall", "AfterLlmCall", "BeforeToolCall"}));

    // The token stays stopped, so the second run must fail before its first event; not even
    // AgentInit may be added to the count.
    const std::size_t reported = recorder->size();
    auto again = agent->run("go", stop.get_token());
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is_cancelled());
    EXPECT_EQ(provider->requests().size(), 1u);
    EXPECT_EQ(recorder->size(), reported);
}

TEST_F(AgentTest, TwoStepToolConversation) {
    provider->push(testing::ScriptedReply::tools({tool_call("echo", R"({"q":1})", "call_1")}));
    provider->push(testing::ScriptedReply::text("All done."));
    auto agent = make_agent();
    auto result = agent->run("Please echo");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->content, "All done.");
    EXPECT_FALSE(result->is_stop);
    ASSERT_EQ(result->payload.tool_results.size(), 1u);
    // Call id, tool name, output and success flag. The id is what links the entry to the model's
    // request.
    EXPECT_EQ(result->payload.tool_results[0],
              (ToolResultEntry{"call_1", "echo", R"(echo:{"q":1})", true}));

    EXPECT_EQ(recorder->types(), (Strings{"AgentInit", "BeforeLlmCall", "AfterLlmCall",
                                          "BeforeToolCall", "AfterToolCall", "BeforeLlmCall",
                                          "LlmDelta", "AfterLlmCall", "AgentCompleted"}));
    // The indexes below follow the list of types just checked: 3 and 4 are the tool call's two
    // events, 5 opens step 1 and 8 is the completion.
    auto events = recorder->json_of("a1");
    EXPECT_EQ(events[0]["system_prompt"], "You write.");
    EXPECT_EQ(events[0]["input"], "Please echo");
    EXPECT_EQ(events[0]["provider"], "p");
    EXPECT_EQ(events[0]["model_id"], "model-x");
    EXPECT_EQ(events[1]["step"], 0);
    EXPECT_EQ(events[3]["tool_args"], R"({"q":1})");
    EXPECT_EQ(events[4]["result"], R"(echo:{"q":1})");
    EXPECT_EQ(events[4]["success"], true);
    EXPECT_EQ(events[5]["step"], 1);
    EXPECT_EQ(events[8]["reason"], "final_answer");
    EXPECT_EQ(events[8]["payload"]["text"], "All done.");

    auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_TRUE(requests[0].tools.has_value());
    EXPECT_EQ(requests[0].tools->size(), 2u);
    const auto& second = requests[1].messages;
    ASSERT_EQ(second.size(), 4u);
    // The whole history is sent again in the second request: system, user, the assistant's call,
    // then the tool's answer under the same call id.
    EXPECT_EQ(second[0], llm::ChatMessage::system("You write."));
    EXPECT_EQ(second[1], llm::ChatMessage::user("Please echo"));
    EXPECT_EQ(second[2].role, llm::Role::Assistant);
    ASSERT_TRUE(second[2].tool_calls.has_value());
    EXPECT_EQ((*second[2].tool_calls)[0].id, "call_1");
    EXPECT_EQ(second[3], llm::ChatMessage::tool("call_1", R"(echo:{"q":1})"));
}

TEST_F(AgentTest, FailingAndUnknownToolsGoBackToTheModel) {
    // Three ways to fail in one reply: a tool that returns an error, a name nobody registered, and
    // the stop tool, which is unknown here because the config leaves can_stop_feedback off.
    provider->push(testing::ScriptedReply::tools({tool_call("broken", "{}", "c1"),
                                                  tool_call("missing", "{}", "c2"),
                                                  tool_call("stop_feedback", "{}", "c3")}));
    provider->push(testing::ScriptedReply::text("Recovered"));
    auto result = make_agent()->run("go");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->content, "Recovered");
    // One entry per call, in the order asked, with failures kept. Each call needs its answer in
    // the next request, so a failed one may not be skipped.
    const auto& entries = result->payload.tool_results;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].output, "Tool error: Execution failed: disk on fire");
    EXPECT_EQ(entries[1].output, "Tool error: Tool not found: missing");
    EXPECT_EQ(entries[2].output, "Tool error: Tool not found: stop_feedback");
    for (const auto& entry : entries) EXPECT_FALSE(entry.success);
    auto messages = provider->requests()[1].messages;
    EXPECT_EQ(messages.back(),
              llm::ChatMessage::tool("c3", "Tool error: Tool not found: stop_feedback"));
}

TEST_F(AgentTest, StopToolEndsTheRunWithRawText) {
    AgentConfig config;
    config.id = AgentId("a1");
    config.name = "Critic";
    config.can_stop_feedback = true;
    auto agent = make_agent(config);
    // The stop call comes first on purpose: the echo call after it in the same reply is still run,
    // which gives two tool results and one echo call but no second request.
    provider->push(testing::ScriptedReply::tools(
        {tool_call("stop_feedback", R"({"reason":"good"})", "s1"), tool_call("echo", "{}", "e1")},
        "  {\"content\":\"not parsed\"}  "));
    auto result = agent->run("review");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_stop);
    // An ordinary final answer would be trimmed and its JSON unwrapped, as FinalAnswerSources
    // shows; text that comes with a stop call is passed on unchanged, spaces and braces included.
    EXPECT_EQ(result->payload.text, "  {\"content\":\"not parsed\"}  ");
    EXPECT_EQ(result->payload.tool_results.size(), 2u);
    EXPECT_EQ(result->payload.tool_results[0].output, "Feedback loop stop signal sent.");
    EXPECT_EQ(echo->calls.load(), 1);
    EXPECT_EQ(provider->requests().size(), 1u);
    auto types = recorder->types();
    EXPECT_EQ(types.back(), "AgentCompleted");
    EXPECT_EQ(recorder->json_of("a1").back()["reason"], "stop_feedback");

    // The next run starts with the flag down and does not register the tool twice.
    provider->push(testing::ScriptedReply::text("fine"));
    auto again = agent->run("review again");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->is_stop);
    auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_TRUE(requests[1].tools.has_value());
    EXPECT_EQ(requests[1].tools->size(), 3u);  // echo, broken, stop_feedback
}

TEST_F(AgentTest, StepLimit) {
    // Served for each request, as nothing is queued in this test, so the model never stops asking
    // for a tool and the limit alone ends the runs.
    provider->set_default(testing::ScriptedReply::tools({tool_call("echo", "{}", "c")}));
    {
        AgentConfig config;
        config.id = AgentId("a1");
        // A limit of n allows n + 1 model calls and n rounds of tools. With 0 the model is asked
        // once and the tool it wants is not run.
        config.max_steps = 0;
        auto result = make_agent(config)->run("x");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->content, "");
        EXPECT_FALSE(result->is_stop);
        EXPECT_TRUE(result->payload.tool_results.empty());
        EXPECT_EQ(provider->requests().size(), 1u);
        EXPECT_EQ(echo->calls.load(), 0);
        EXPECT_EQ(recorder->json_of("a1").back()["reason"], "final_answer");
    }
    {
        AgentConfig config;
        config.id = AgentId("a2");
        config.max_steps = 1;
        auto result = make_agent(config)->run("x");
        ASSERT_TRUE(result);
        // The provider is shared by all three blocks: one request from the run above plus two from
        // this one.
        EXPECT_EQ(provider->requests().size(), 3u);  // steps 0 and 1
        EXPECT_EQ(echo->calls.load(), 1);
        auto steps = recorder->json_of("a2");
        std::vector<int> numbers;
        for (const auto& e : steps) {
            if (e["type"] == "BeforeLlmCall") numbers.push_back(e["step"].get<int>());
        }
        EXPECT_EQ(numbers, (std::vector<int>{0, 1}));
    }
    {
        AgentConfig config;
        config.id = AgentId("a3");
        auto result = make_agent(config)->run("x");  // default limit 50
        ASSERT_TRUE(result);
        // The default limit gives 50 rounds of tools, plus the one from the block before. The
        // requests add up likewise: 3 so far and 51 for steps 0 to 50.
        EXPECT_EQ(echo->calls.load(), 51);
        EXPECT_EQ(provider->requests().size(), 3u + 51u);
    }
}

TEST_F(AgentTest, ProviderErrorMidRun) {
    provider->push(testing::ScriptedReply::tools({tool_call("echo", "{}", "c")}));
    // Plays its events first and then ends in an error, like a connection lost in the middle of an
    // answer.
    testing::ScriptedReply broken;
    broken.events = {llm::StreamEvent::BlockStart{llm::StreamType::Text},
                     llm::StreamEvent::Delta{"par", llm::StreamType::Text}};
    broken.result = llm::LlmError::http("connection reset");
    provider->push(broken);
    auto result = make_agent()->run("x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "LLM error: HTTP request failed: connection reset");
    // The partial text has already been reported as a delta and is not taken back. The failed call
    // gets no AfterLlmCall; AgentError follows directly.
    EXPECT_EQ(recorder->types(),
              (Strings{"AgentInit", "BeforeLlmCall", "AfterLlmCall", "BeforeToolCall",
                       "AfterToolCall", "BeforeLlmCall", "LlmDelta", "AgentError"}));
    auto last = recorder->json_of("a1").back();
    EXPECT_EQ(last["error"], "LLM error: HTTP request failed: connection reset");
    EXPECT_EQ(last["name"], "Writer");
}

TEST_F(AgentTest, FinalAnswerSources) {
    struct Case {
        std::string name;
        testing::ScriptedReply reply;
        std::string text;
        bool is_stop;
    };
    // The visible text is nothing but white space, so the answer has to come from the reasoning,
    // and the JSON found there is unwrapped just as it would be in normal text.
    testing::ScriptedReply reasoning_only;
    reasoning_only.events = {
        llm::StreamEvent::Delta{" \n", llm::StreamType::Text},
        llm::StreamEvent::Delta{R"({"content":"from reasoning","is_stop":false})",
                                llm::StreamType::Reasoning}};
    // A JSON answer with content but no is_stop counts as a stop, whereas plain text does not. The
    // reasoning case states is_stop as false, so its flag comes from the JSON. Surrounding white
    // space is trimmed in the first two cases.
    const std::vector<Case> cases = {
        {"json without is_stop", testing::ScriptedReply::text(R"({"content":"  wrapped  "})"),
         "wrapped", true},
        {"plain", testing::ScriptedReply::text("  plain answer \n"), "plain answer", false},
        {"reasoning", reasoning_only, "from reasoning", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One reply is queued for each run, so no case can pick up the reply of another.
        provider->push(c.reply);
        auto result = make_agent()->run("x");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->payload.text, c.text);
        EXPECT_EQ(result->content, c.text);
        EXPECT_EQ(result->is_stop, c.is_stop);
    }
}

TEST_F(AgentTest, BlankAnswerTakesToolOutputs) {
    // The failing call sits between two good ones to show that its error text is left out and that
    // the remaining outputs keep their order, joined by a blank line.
    provider->push(
        testing::ScriptedReply::tools({tool_call("echo", "1", "c1"), tool_call("broken", "", "c2"),
                                       tool_call("echo", "2", "c3")}));
    provider->push(testing::ScriptedReply::text("   "));
    auto result = make_agent()->run("x");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->payload.text, "echo:1\n\necho:2");
}

TEST_F(AgentTest, MemoryBlockIsWornButNeverStored) {
    provider->push(testing::ScriptedReply::text("ok"));
    auto agent = make_agent();
    auto history = std::make_shared<History>();
    agent->with_conversation(history);
    // The third field is the memory block. It is put straight in front of the system prompt, so
    // the gap between the two comes from its own trailing newlines.
    AgentInput input{"question", {}, std::string("REMEMBER\n\n")};
    ASSERT_TRUE(agent->run_input(input));
    auto sent = provider->requests()[0].messages;
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], llm::ChatMessage::system("REMEMBER\n\nYou write."));
    // The event shows the prompt without the block, so what is reported differs from what was sent
    // to the model.
    EXPECT_EQ(recorder->json_of("a1")[0]["system_prompt"], "You write.");
    auto saved = history->snapshot();
    // The question and the answer; the system message is not saved either, as each run builds its
    // own.
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0], llm::ChatMessage::user("question"));
    EXPECT_EQ(saved[1], llm::ChatMessage::assistant("ok"));
    auto types = recorder->types();
    ASSERT_GE(types.size(), 2u);
    // Saving is reported just before AgentCompleted, so a listener that sees the completion has
    // already been told of the new memory.
    EXPECT_EQ(types[types.size() - 2], "MemoryUpdated");
}

TEST_F(AgentTest, MemoryAcrossRunsAndStopEndingSaves) {
    AgentConfig config;
    config.system_prompt = "sys";
    config.can_stop_feedback = true;
    auto agent = make_agent(config);
    auto history = std::make_shared<History>();
    agent->with_conversation(history);

    provider->push(testing::ScriptedReply::text("first answer"));
    ASSERT_TRUE(agent->run("first"));
    // This run ends through the stop tool, without a final text reply, and must still be saved.
    provider->push(
        testing::ScriptedReply::tools({tool_call("stop_feedback", "{}", "s")}, "stopping"));
    ASSERT_TRUE(agent->run("second"));

    auto second_request = provider->requests()[1].messages;
    // System prompt, the first run's question and answer, then the new question.
    ASSERT_EQ(second_request.size(), 4u);
    EXPECT_EQ(second_request[1], llm::ChatMessage::user("first"));
    EXPECT_EQ(second_request[2], llm::ChatMessage::assistant("first answer"));

    auto saved = history->snapshot();
    ASSERT_EQ(saved.size(), 5u);  // user, answer, user, assistant with call, tool message
    // The call is stored together with the tool message that answers it. Losing either would leave
    // later runs with a history in which one refers to nothing.
    EXPECT_EQ(saved[3].tool_calls->size(), 1u);
    EXPECT_EQ(saved[4].tool_call_id, "s");

    agent->clear_memory();
    // Read through the test's own pointer: the agent empties the shared History itself, so others
    // attached to it lose their memory too.
    EXPECT_EQ(history->size(), 0u);
}

TEST_F(AgentTest, RuntimePromptReachesAnAgentWithoutMemory) {
    provider->set_default(testing::ScriptedReply::text("ok"));
    auto agent = make_agent();
    ASSERT_TRUE(agent->run("x"));
    // Replaces the configured prompt instead of adding to it, and takes effect on the next run of
    // the same agent.
    agent->set_runtime_system_prompt("Use these notes: 42");
    ASSERT_TRUE(agent->run("y"));
    agent->clear_memory();  // nothing to clear; must not fail
    auto requests = provider->requests();
    EXPECT_EQ(requests[0].messages[0], llm::ChatMessage::system("You write."));
    EXPECT_EQ(requests[1].messages[0], llm::ChatMessage::system("Use these notes: 42"));
    // Three events of each run are not of interest here; get_if gives null for them, which leaves
    // one prompt per AgentInit.
    auto inits = recorder->events();
    std::vector<std::string> prompts;
    for (const auto& e : inits) {
        if (auto* init = e.get_if<CallbackEvent::AgentInit>())
            prompts.push_back(init->system_prompt);
    }
    EXPECT_EQ(prompts, (Strings{"You write.", "Use these notes: 42"}));

    agent->set_runtime_system_prompt("");
    ASSERT_TRUE(agent->run("z"));
    // A single message is left, the user's, so this request has no system message and the
    // configured prompt has not come back.
    EXPECT_EQ(provider->requests()[2].messages.size(), 1u);
}

TEST_F(AgentTest, PicturesGoIntoTheUserMessage) {
    provider->push(testing::ScriptedReply::text("seen"));
    AgentInput input{"look", {{"data:image/png;base64,AA", "low"}}, std::nullopt};
    ASSERT_TRUE(make_agent()->run_input(input));
    // Index 1, because the system prompt comes first.
    auto user = provider->requests()[0].messages[1];
    // Compared with the input's own conversion, so the test holds whatever form the picture parts
    // take. The event below carries the text alone.
    EXPECT_EQ(user.content, input.to_content());
    EXPECT_EQ(recorder->json_of("a1")[0]["input"], "look");
}

// Two agents of one conversation running at once must leave a history in
// which every tool message follows the assistant message that asked for it.
TEST_F(AgentTest, SharedHistoryStaysWellFormedUnderConcurrentRuns) {
    // A run can use up to three replies if it is dealt several tool calls in a row, so the queue
    // of 80 may run dry; this text then ends the remaining runs.
    provider->set_default(testing::ScriptedReply::text("done"));
    auto history = std::make_shared<History>();
    constexpr int kAgents = 2;
    constexpr int kRuns = 20;
    std::vector<std::shared_ptr<Agent>> agents;
    for (int i = 0; i < kAgents; ++i) {
        AgentConfig config;
        config.id = AgentId("agent" + std::to_string(i));
        config.system_prompt = "sys";
        config.max_steps = 2;
        auto agent = make_agent(config);
        agent->with_conversation(history);
        agents.push_back(agent);
    }
    // Each run asks for a tool, then answers (ids unique per run).
    for (int r = 0; r < kAgents * kRuns; ++r) {
        provider->push(
            testing::ScriptedReply::tools({tool_call("echo", "{}", "id" + std::to_string(r))}));
        provider->push(testing::ScriptedReply::text("answer"));
    }
    {
        // The threads are joined when this vector is destroyed at the end of the block, so the
        // snapshot below is taken after the last run has saved.
        std::vector<std::jthread> threads;
        for (auto& agent : agents) {
            threads.emplace_back([agent] {
                // ASSERT_TRUE returns from the lambda, not from the test: a failed run ends its
                // own thread's loop while the other agent carries on.
                for (int r = 0; r < kRuns; ++r) ASSERT_TRUE(agent->run("go"));
            });
        }
    }
    auto saved = history->snapshot();
    // Replies are dealt to whichever request arrives first, so a run may get
    // a text reply straight away; every message is accounted for either way.
    std::set<std::string> open_calls;
    int users = 0;
    // Walks the history with the set of calls asked for but not yet answered. For user, assistant
    // asking id3, tool answering id3, assistant, the set goes from empty to {id3} and back to
    // empty. If another run's messages were saved in between, one of the checks would meet an open
    // call.
    for (const auto& message : saved) {
        if (message.role == llm::Role::User) {
            EXPECT_TRUE(open_calls.empty()) << "a run's tool messages were split from their call";
            ++users;
        } else if (message.role == llm::Role::Assistant && message.tool_calls) {
            EXPECT_TRUE(open_calls.empty());
            for (const auto& call : *message.tool_calls) open_calls.insert(call.id);
        } else if (message.role == llm::Role::Tool) {
            ASSERT_TRUE(message.tool_call_id.has_value());
            // erase gives the number of ids removed, so 0 means that no earlier assistant message
            // asked for this answer, or that it was answered twice.
            EXPECT_EQ(open_calls.erase(*message.tool_call_id), 1u) << "orphan tool message";
        } else {
            // Text answers land here, since they carry no calls; by then all tools of their run
            // must have been answered.
            EXPECT_TRUE(open_calls.empty());
        }
    }
    // 2 agents times 20 runs: 40 user messages, one per run, so no run's save was lost or
    // overwritten by the other agent.
    EXPECT_EQ(users, kAgents * kRuns);
}

}  // namespace
}  // namespace kestrova::agents
