// The agent against a real OpenAI-compatible endpoint on loopback: the whole
// road from the step loop through the provider's HTTP stream and back.
#include <gtest/gtest.h>

#include "agents/agent/agent.h"
#include "testing/fake_openai_server.h"
#include "testing/loopback_model.h"

namespace kestrova::agents {
namespace {

using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// One tool call, its arguments split over two chunks as servers do.
Strings tool_call_stream(const std::string& id, const std::string& name, const std::string& args) {
    // Wraps one fragment of a call in a complete chunk of its own, with a single choice at index
    // 0, and gives it as text ready to be sent as one event.
    auto delta = [](Json call) {
        return Json{
            {"choices", Json::array({Json{{"index", 0},
                                          {"delta", Json{{"tool_calls", Json::array({call})}}}}})}}
            .dump();
    };
    // Integer division, so `{"text":"hello"}` with its 16 characters splits into `{"text":` and
    // `"hello"}`. Neither half parses as JSON, so the arguments are usable once the receiver has
    // joined them. A single character leaves the first half empty, which still makes a well-formed
    // chunk.
    const auto half = args.size() / 2;
    // The id, type and name travel in the first chunk alone; the second carries just the index and
    // the rest of the arguments, so the index is what ties the two together. The finish reason
    // comes in a later chunk with an empty delta, before the end marker.
    return {
        delta(Json{{"index", 0},
                   {"id", id},
                   {"type", "function"},
                   {"function", Json{{"name", name}, {"arguments", args.substr(0, half)}}}}),
        delta(Json{{"index", 0}, {"function", Json{{"arguments", args.substr(half)}}}}),
        R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
        "[DONE]",
    };
}

// Sends one chunk per piece, so the number of pieces decides how many LlmDelta events a test sees.
// The closing chunk also carries the token usage (12 + 3 = 15), which tool_call_stream leaves out.
Strings text_stream(const Strings& pieces) {
    Strings out;
    for (const auto& piece : pieces) out.push_back(testing::FakeOpenAiServer::text_chunk(piece));
    out.push_back(
        R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})");
    out.push_back("[DONE]");
    return out;
}

// The server, tools, callbacks and recorder used below are inherited, so they are shared by the
// helpers and the test body of one case.
class AgentE2eTest : public testing::LoopbackModelTest<testing::FakeOpenAiServer> {
  protected:
    // Overwrites the provider and model id whatever the caller set. The config is taken by value,
    // so the caller's own copy keeps its fields.
    std::shared_ptr<Agent> make_agent(AgentConfig config) {
        config.provider = "local";
        config.model_id = "test-model";
        return std::make_shared<Agent>(
            std::move(config), testing::local_providers(server.base_url()), tools, callbacks);
    }
    AgentConfig config() {
        AgentConfig c;
        c.id = AgentId("agent-1");
        c.name = "Shouter";
        c.system_prompt = "Shout.";
        return c;
    }

    // The messages array of the n-th request the endpoint received.
    Json sent_messages(std::size_t n) {
        // ASSERT macros cannot be used in a function that returns a value, so a missing request is
        // first recorded as a failure by EXPECT_GT, and at(n) then throws instead of reading past
        // the end.
        auto requests = server.requests();
        EXPECT_GT(requests.size(), n);
        return Json::parse(requests.at(n).body).at("messages");
    }

    // Every event as JSON, durations zeroed so the sequence can be compared whole.
    Json recorded() {
        Json out = Json::array();
        for (const auto& event : recorder->events()) {
            Json j = event.to_json();
            // The key is zeroed where it exists and never added, so an event that gains or loses
            // its duration still differs from the expected list.
            if (j.contains("duration_ms")) j["duration_ms"] = 0;
            out.push_back(j);
        }
        return out;
    }
};

TEST_F(AgentE2eTest, TwoStepToolConversationAndItsEvents) {
    // Replies are given in request order: the first request gets the tool call, the second gets
    // the text in two pieces.
    server.reply_with({testing::FakeOpenAiServer::events(
                           tool_call_stream("call_a", "upper", R"({"text":"hello"})")),
                       testing::FakeOpenAiServer::events(text_stream({"Done: ", "HELLO"}))});
    auto result = make_agent(config())->run("make it loud");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->content, "Done: HELLO");

    // Step 0 has no LlmDelta because its stream carries a tool call and no text, while the two
    // text pieces of step 1 give two. Usage appears in the second AfterLlmCall alone, since only
    // text_stream sends it.
    Json expected = Json::parse(R"([
      {"type":"AgentInit","node_id":"agent-1","node_type":"agent","name":"Shouter","provider":"local",
       "model_id":"test-model","input":"make it loud","system_prompt":"Shout.","can_stop_feedback":false},
      {"type":"BeforeLlmCall","node_id":"agent-1","node_type":"agent","step":0},
      {"type":"AfterLlmCall","node_id":"agent-1","node_type":"agent","step":0,"is_final":false,"tool_count":1,
       "content":"","duration_ms":0},
      {"type":"BeforeToolCall","node_id":"agent-1","node_type":"agent","tool_name":"upper",
       "tool_args":"{\"text\":\"hello\"}"},
      {"type":"AfterToolCall","node_id":"agent-1","node_type":"agent","tool_name":"upper","result":"HELLO",
       "success":true,"duration_ms":0},
      {"type":"BeforeLlmCall","node_id":"agent-1","node_type":"agent","step":1},
      {"type":"LlmDelta","node_id":"agent-1","node_type":"agent","delta_type":"message","content":"Done: "},
      {"type":"LlmDelta","node_id":"agent-1","node_type":"agent","delta_type":"message","content":"HELLO"},
      {"type":"AfterLlmCall","node_id":"agent-1","node_type":"agent","step":1,"is_final":true,"tool_count":0,
       "content":"Done: HELLO","duration_ms":0,"usage":{"input_tokens":12,"output_tokens":3,"total_tokens":15}},
      {"type":"AgentCompleted","node_id":"agent-1","node_type":"agent","name":"Shouter",
       "payload":{"text":"Done: HELLO","tool_results":[{"tool_id":"call_a","tool_name":"upper","output":"HELLO",
       "success":true}]},"reason":"final_answer","duration_ms":0}
    ])");
    // Comparing the whole array catches an extra, missing or reordered event as well as a wrong
    // field. The dump is built only when the comparison fails.
    EXPECT_EQ(recorded(), expected) << recorded().dump(2);

    // What the endpoint saw on the second call: a history a strict server accepts.
    Json second = sent_messages(1);
    // System prompt, user input, the assistant message with its call, and the tool's answer.
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(second[0], Json::parse(R"({"role":"system","content":"Shout."})"));
    EXPECT_EQ(second[1], Json::parse(R"({"role":"user","content":"make it loud"})"));
    EXPECT_EQ(second[2]["role"], "assistant");
    EXPECT_EQ(second[2]["tool_calls"][0]["id"], "call_a");
    // The arguments left the endpoint in two halves and must return as one string, character for
    // character.
    EXPECT_EQ(second[2]["tool_calls"][0]["function"]["arguments"], R"({"text":"hello"})");
    EXPECT_EQ(second[3],
              Json::parse(R"({"role":"tool","tool_call_id":"call_a","content":"HELLO"})"));

    Json first_body = Json::parse(server.requests()[0].body);
    EXPECT_EQ(first_body["model"], "test-model");
    EXPECT_EQ(first_body["stream"], true);
    // The test's config sets no token limit, so this pins the default.
    EXPECT_EQ(first_body["max_tokens"], 4096);
    // With can_stop_feedback off, the upper tool is the only one offered.
    EXPECT_EQ(first_body["tools"].size(), 1u);
}

TEST_F(AgentE2eTest, FailingToolTextReachesTheModel) {
    // The arguments lack the text the tool needs, so it fails. The run must go on regardless and
    // use the second reply as its answer.
    server.reply_with(
        {testing::FakeOpenAiServer::events(tool_call_stream("call_b", "upper", R"({"nope":1})")),
         testing::FakeOpenAiServer::events(text_stream({"sorry"}))});
    auto result = make_agent(config())->run("x");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->payload.tool_results.size(), 1u);
    EXPECT_FALSE(result->payload.tool_results[0].success);
    Json second = sent_messages(1);
    // The text is layered: a prefix for tool errors in general, one for the kind of error, then
    // the tool's own message.
    EXPECT_EQ(second.back()["content"], "Tool error: Execution failed: no text given");
    EXPECT_EQ(second.back()["tool_call_id"], "call_b");
}

TEST_F(AgentE2eTest, StopFeedbackEndsAfterOneCall) {
    // One reply is scripted and the request count below must be one: the stop call ends the run
    // without asking the model for a closing answer.
    server.reply_with(testing::FakeOpenAiServer::events(
        tool_call_stream("call_s", "stop_feedback", R"({"reason":"fine"})")));
    AgentConfig c = config();
    c.can_stop_feedback = true;
    auto result = make_agent(c)->run("review");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_stop);
    EXPECT_EQ(server.requests().size(), 1u);
    Json body = Json::parse(server.requests()[0].body);
    Strings names;
    for (const auto& tool : body["tools"]) names.push_back(tool["function"]["name"]);
    // Sorted so that the check does not depend on the order in which the tools are listed in the
    // request.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Strings{"stop_feedback", "upper"}));
    EXPECT_EQ(recorder->types().back(), "AgentCompleted");
    EXPECT_EQ(recorded().back()["reason"], "stop_feedback");
}

TEST_F(AgentE2eTest, StepLimitEndsWithTheLastReply) {
    // A single scripted reply serves all three requests of this run, so the model asks for a tool
    // every time.
    server.reply_with(
        testing::FakeOpenAiServer::events(tool_call_stream("call_l", "upper", R"({"text":"a"})")));
    AgentConfig c = config();
    c.max_steps = 2;
    auto result = make_agent(c)->run("loop forever");
    ASSERT_TRUE(result);
    // Steps 0, 1 and 2 each make a request, but the calls asked for in step 2 are not run. A limit
    // of 2 therefore gives 3 requests and 2 tool results.
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(result->payload.tool_results.size(), 2u);
    EXPECT_EQ(result->payload.text, "A\n\nA");  // blank answer: the tool outputs
    // Reaching the limit has no reason of its own; it is reported like an ordinary answer.
    EXPECT_EQ(recorded().back()["reason"], "final_answer");
}

TEST_F(AgentE2eTest, ProviderErrors) {
    struct Case {
        std::string name;
        // The first request of each case succeeds with a tool call, so this reply hits a run that
        // is already under way.
        testing::ScriptedResponse second;
        // Compared as the start of the message, because the text after it in the cut-stream case
        // comes from the transport and is not fixed here.
        std::string prefix;
    };
    // Raw event-stream text, each event closed by a blank line. It has neither a finish reason nor
    // the end marker, so the reply breaks off after two valid deltas.
    std::string partial;
    partial += "data: " + testing::FakeOpenAiServer::text_chunk("par") + "\n\n";
    partial += "data: " + testing::FakeOpenAiServer::text_chunk("tial") + "\n\n";
    const std::vector<Case> cases = {
        {"refused", testing::FakeOpenAiServer::error(500, R"({"error":"overloaded"})"),
         // The endpoint's error body, with the status it came with.
         R"(LLM error: API error (500): {"error":"overloaded"})"},
        {"cut mid-stream", testing::FakeOpenAiServer::cut_stream(partial),
         "LLM error: HTTP request failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server, recorder and callback manager, so the event counts below
        // belong to one run.
        testing::FakeOpenAiServer local;
        ASSERT_TRUE(local.start());
        local.reply_with({testing::FakeOpenAiServer::events(
                              tool_call_stream("call_e", "upper", R"({"text":"a"})")),
                          c.second});
        auto local_recorder = std::make_shared<testing::RecordingCallback>();
        CallbackManager local_callbacks;
        local_callbacks.register_callback(local_recorder);
        AgentConfig cfg = config();
        cfg.provider = "local";
        cfg.model_id = "m";
        Agent agent(cfg, testing::local_providers(local.base_url(), "m", "k"), tools,
                    local_callbacks);
        auto result = agent.run("x");
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message().starts_with(c.prefix)) << result.error().message();
        auto types = local_recorder->types();
        // Stops here if too little was recorded, before back() is called on the list.
        ASSERT_GE(types.size(), 2u);
        EXPECT_EQ(types.back(), "AgentError");
        // The one AfterLlmCall belongs to the first step; a model call that fails is not reported
        // as finished, even when part of its text has arrived.
        EXPECT_EQ(std::count(types.begin(), types.end(), "AfterLlmCall"), 1);
        EXPECT_EQ(local_recorder->events().back().to_json()["error"], result.error().message());
    }
}

}  // namespace
}  // namespace kestrova::agents
