// A linear pipeline of two real agents against an OpenAI-compatible endpoint on loopback: the
// first agent's answer reaches the second as its input and through its prompt template.
#include <gtest/gtest.h>

#include "agents/agent/agent.h"
#include "agents/pipelines/linear.h"
#include "platform/json.h"
#include "testing/fake_openai_server.h"
#include "testing/loopback_model.h"

namespace {

using Json = nlohmann::json;

// Builds one streamed reply as three events: a chunk with the whole text, a chunk with an empty
// delta that gives the finish reason, and the closing "[DONE]" mark.
std::vector<std::string> answer(const std::string& text) {
    return {Json{{"choices", Json::array({Json{{"index", 0}, {"delta", Json{{"content", text}}}}})}}
                .dump(),
            R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", "[DONE]"};
}

TEST(PipelineEndToEnd, TwoAgentsOverLoopback) {
    kestrova::testing::FakeOpenAiServer server;
    ASSERT_TRUE(server.start());
    // The replies are used in order, so the first agent gets "a draft" and the second "looks
    // good".
    server.reply_with({kestrova::testing::FakeOpenAiServer::events(answer("a draft")),
                       kestrova::testing::FakeOpenAiServer::events(answer("looks good"))});
    kestrova::agents::CallbackManager callbacks;
    auto rec = std::make_shared<kestrova::testing::RecordingCallback>();
    // The recorder is registered before the manager is handed to the agents and the pipeline, so
    // it is in place however they hold on to it.
    callbacks.register_callback(rec);

    // Both agents report to the same callbacks as the pipeline, so their events land in one list
    // whose order can be checked.
    auto make_agent = [&](std::string id, std::string name, std::string prompt) {
        kestrova::agents::AgentConfig c;
        c.id = kestrova::agents::AgentId(std::move(id));
        c.name = std::move(name);
        c.system_prompt = std::move(prompt);
        c.provider = "local";
        c.model_id = "test-model";
        return std::make_shared<kestrova::agents::Agent>(
            std::move(c), kestrova::testing::local_providers(server.base_url()),
            kestrova::sdk::ToolsManager{}, callbacks);
    };

    kestrova::agents::LinearFlowPipeline p("Review", "");
    p.set_id("flow");
    p.base().callbacks = callbacks;
    // The second prompt refers to the first agent by its name, "writer", and not by its id, "w".
    p.add_agent(make_agent("w", "writer", "Write."))
        .add_agent(make_agent("r", "reviewer", "Review this: {writer}"));
    auto run = p.execute("a poem about rain");
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->status, kestrova::agents::PipelineStatus::Completed);
    EXPECT_EQ(run->output, "looks good");

    const auto requests = server.requests();
    // Exactly two requests means one model call per agent; the assertion also guards the index
    // into the list below.
    ASSERT_EQ(requests.size(), 2u);
    const Json second = Json::parse(requests[1].body);
    const auto& messages = second["messages"];
    ASSERT_GE(messages.size(), 2u);
    // The first answer arrives twice: in the system message, where it replaced {writer}, and as
    // the user's input, because the second step has no reads and takes the current text.
    EXPECT_EQ(messages[0]["content"], "Review this: a draft");
    EXPECT_EQ(messages[1]["content"], "a draft");

    // The agents' own events fall between their step's start and done.
    const auto types = rec->types();
    // Guards the fixed positions read below. Later positions aren't checked, since the agents may
    // emit a varying number of events of their own.
    ASSERT_GE(types.size(), 6u);
    EXPECT_EQ(types.front(), "PipelineStart");
    EXPECT_EQ(types[1], "PipelineStepStart");
    EXPECT_EQ(types[2], "AgentInit");
    EXPECT_EQ(types.back(), "PipelineCompleted");
    EXPECT_EQ(std::count(types.begin(), types.end(), "PipelineStepDone"), 2);
}

}  // namespace
