// The relay host against the scripted fake cloud: one turn's request, its run events and its
// reply, with the turn's tools run in a real project folder.
#include "desktop/composer/relay_host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/upstream.h"
#include "desktop/composer/test_support.h"
#include "testing/fake_relay_cloud.h"
#include "testing/recording_callback.h"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Both texts are later searched for in the dumped run events, so neither may occur in a scripted
// delta, a prompt or a file that a test reads, or that search would fail for the wrong reason.
const std::string kToken = "relay-TOKEN-77aa";
const std::string kKey = "sk-USER-KEY-5150";

// Holds one ready request and a recorder for its events. A test scripts the cloud, changes the
// request fields it cares about, runs a turn, then compares the recorded events, the reply and the
// body the cloud received.
class RelayHost : public ::testing::Test {
  protected:
    void SetUp() override {
        // All tests share one fake cloud, so scripts and requests left by an earlier test must go
        // before this one counts or indexes them.
        cloud_.reset();
        // A fatal failure here skips the test body, so no turn is sent when the upstream address
        // is not that of the fake cloud.
        ASSERT_EQ(core::api_base(), cloud_.base_url());
        request_.callbacks.register_callback(events_);
    }

    // The two bindings differ in their last field: "fake:m" names no protocol, "mine" names
    // "anthropic". Without an argument the executor has no workspace root, which is enough for
    // turns that declare no workspace tools.
    DoorTurnExecutor executor(std::optional<std::string> root = std::nullopt) {
        return DoorTurnExecutor(
            kToken, std::move(root),
            {{"fake:m", DoorBinding{"http://model.test/v1", kKey, "m", std::nullopt}},
             {"mine", DoorBinding{"http://other.test", kKey, "x", "anthropic"}}});
    }
    std::vector<json> events() const { return events_->json_of("a1"); }
    Strings types() const { return events_->types(); }
    // Parses the first run request only. at(0) throws when none was sent, which fails the test
    // instead of reading past the end.
    json sent() const {
        return json::parse(cloud_.requests_to(testing::FakeRelayCloud::kRunStream).at(0).body);
    }

    testing::FakeRelayCloud& cloud_ = testing::FakeRelayCloud::shared();
    // The HOME: the code index of the project goes below it.
    TempHome home_{"kestrova-relay-host"};
    // A reference into home_, so home_ has to stay declared above it to be constructed first.
    const fs::path& project_ = home_.project;
    std::shared_ptr<testing::RecordingCallback> events_ =
        std::make_shared<testing::RecordingCallback>();
    // The last user message, "what colour?", is what the start event reports as the input; the two
    // messages before it show that the earlier conversation is still sent to the cloud.
    agents::TurnRequest request_ = [] {
        agents::TurnRequest r;
        r.agent_id = agents::AgentId("a1");
        r.agent_name = "Reader";
        r.model_pick = "fake:m";
        r.system_prompt = "Read.";
        r.messages = {llm::ChatMessage::user("earlier"), llm::ChatMessage::assistant("ok"),
                      llm::ChatMessage::user("what colour?")};
        r.reasoning_format = agents::ReasoningFormatSetting::parse("none");
        return r;
    }();
};

// One turn with two model legs. The script holds back everything after the tool call until the
// host has posted the result for c1, so the first usage event closes step 0 and the second delta
// opens step 1.
TEST_F(RelayHost, ATurnWithAToolCallBecomesRunEventsAndAConversation) {
    cloud_.script_run(testing::RunScript::stream({
        testing::delta("Let me read."),
        testing::tool_start("c1", "read_file", {{"path", "notes.txt"}}),
        testing::CloudStep::await_tool_result("c1"),
        testing::usage(10, 3),
        testing::delta("It says blue."),
        testing::CloudStep::event(testing::event_json("usage", {{"input_tokens", 0},
                                                                {"output_tokens", 5},
                                                                {"total_tokens", 5},
                                                                {"reasoning_tokens", 2}})),
        testing::complete(),
    }));
    request_.tool_ids = {"read_file"};
    // The memory block is put in front of the system prompt in the cloud request, with its own
    // blank line as the separator. The start event still shows the bare prompt, "Read.".
    request_.memory_block = "You remember: blue matters.\n\n";
    request_.temperature = 0.7f;
    auto reply = executor(project_.string()).execute_turn(request_);
    ASSERT_TRUE(reply) << reply.error().message();

    // The tool events fall inside the first leg: its AfterLlmCall comes only after the tool has
    // answered, and the next BeforeLlmCall follows it.
    EXPECT_EQ(types(), (Strings{"AgentInit", "BeforeLlmCall", "LlmDelta", "BeforeToolCall",
                                "AfterToolCall", "AfterLlmCall", "BeforeLlmCall", "LlmDelta",
                                "AfterLlmCall", "AgentCompleted"}));
    auto e = events();
    // Comparing the dumped text works because this JSON type keeps its keys sorted. It pins the
    // whole event: provider is the pick "fake:m", while model_id is the "m" of the binding.
    EXPECT_EQ(
        e[0].dump(),
        R"({"can_stop_feedback":false,"input":"what colour?","model_id":"m","name":"Reader","node_id":"a1","node_type":"agent","provider":"fake:m","system_prompt":"Read.","type":"AgentInit"})");
    EXPECT_EQ(e[1]["step"], 0);
    EXPECT_EQ(e[2]["delta_type"], "message");
    EXPECT_EQ(e[3]["tool_name"], "read_file");
    EXPECT_EQ(e[3]["tool_args"], R"({"path":"notes.txt"})");
    EXPECT_EQ(e[4]["success"], true);
    EXPECT_NE(e[4]["result"].get<std::string>().find("the notes say: blue"), std::string::npos);
    EXPECT_EQ(e[5]["step"], 0);
    // A leg that called a tool is not final, since the model still has to answer with the result
    // in hand.
    EXPECT_EQ(e[5]["is_final"], false);
    EXPECT_EQ(e[5]["tool_count"], 1);
    EXPECT_EQ(e[5]["content"], "Let me read.");
    EXPECT_FALSE(e[5].contains("reasoning"));
    // The event repeats the counts as the cloud reported them, without a computed total.
    EXPECT_EQ(e[5]["usage"], (json{{"input_tokens", 10}, {"output_tokens", 3}}));
    EXPECT_EQ(e[6]["step"], 1);
    EXPECT_EQ(e[8]["is_final"], true);
    // Output without input is still use.
    EXPECT_EQ(e[8]["usage"], (json{{"input_tokens", 0},
                                   {"output_tokens", 5},
                                   {"total_tokens", 5},
                                   {"reasoning_tokens", 2}}));
    EXPECT_EQ(e[9]["reason"], "final_answer");
    // The texts of both legs are joined with nothing between them, hence "read.It".
    EXPECT_EQ(e[9]["payload"]["text"], "Let me read.It says blue.");
    EXPECT_EQ(e[9]["payload"]["tool_results"].size(), 1u);

    EXPECT_EQ(reply->text, "Let me read.It says blue.");
    EXPECT_FALSE(reply->is_stop);
    // Only what this turn added comes back, not the three messages of the request: the assistant
    // message with its call, the tool's answer under the same id c1, and the closing assistant
    // message.
    ASSERT_EQ(reply->messages.size(), 3u);
    EXPECT_EQ(reply->messages[0].role, llm::Role::Assistant);
    EXPECT_EQ(reply->messages[0].content, "Let me read.");
    ASSERT_TRUE(reply->messages[0].tool_calls);
    EXPECT_EQ(reply->messages[0].tool_calls->at(0).id, "c1");
    EXPECT_EQ(reply->messages[0].tool_calls->at(0).function.name, "read_file");
    EXPECT_EQ(reply->messages[0].tool_calls->at(0).function.arguments, R"({"path":"notes.txt"})");
    EXPECT_EQ(reply->messages[1].role, llm::Role::Tool);
    EXPECT_EQ(reply->messages[1].tool_call_id, "c1");
    EXPECT_EQ(reply->messages[2].content, "It says blue.");
    EXPECT_FALSE(reply->messages[2].tool_calls);
    ASSERT_TRUE(reply->usage);
    // The reply sums both legs: input 10 + 0 = 10, output 3 + 5 = 8, total 10 + 8 = 18. The total
    // of 5 that the second leg reported covers that leg alone, and its reasoning tokens are not
    // carried over.
    EXPECT_EQ(reply->usage->input_tokens, 10u);
    EXPECT_EQ(reply->usage->output_tokens, 8u);
    EXPECT_EQ(reply->usage->total_tokens, 18u);
    EXPECT_FALSE(reply->usage->reasoning_tokens);

    // What the cloud was asked.
    const json body = sent();
    // A binding without a protocol leaves that key out altogether instead of sending null.
    EXPECT_EQ(body["custom_model"].dump(),
              R"({"api_key":")" + kKey + R"(","base_url":"http://model.test/v1","model_id":"m"})");
    EXPECT_EQ(body["provider"], "openai_compatible");
    EXPECT_EQ(body["reasoning_format"], "none");
    EXPECT_EQ(body["task_id"], "composer:a1");
    EXPECT_EQ(body["system_prompt"], "You remember: blue matters.\n\nRead.");
    // The temperature is a float. Widened to double for JSON, 0.7f prints as 0.699999988079071, so
    // comparing with 0.7 would fail.
    EXPECT_EQ(json(body["temperature"]).dump(), "0.699999988079071");
    EXPECT_EQ(body["messages"].size(), 3u);
    EXPECT_EQ(body["messages"][2], (json{{"content", "what colour?"}, {"role", "user"}}));
    ASSERT_EQ(body["tools"].size(), 1u);
    EXPECT_EQ(body["tools"][0]["name"], "read_file");
    EXPECT_EQ(body["tools"][0]["input_schema"]["type"], "object");
    EXPECT_TRUE(body["tools"][0]["input_schema"]["required"].is_array());
    // Key order can only be seen in the raw body, because parsing sorts the keys.
    const std::string raw = cloud_.requests_to(testing::FakeRelayCloud::kRunStream).at(0).body;
    EXPECT_LT(raw.find("\"custom_model\""), raw.find("\"messages\""));
    EXPECT_LT(raw.find("\"task_id\""), raw.find("\"temperature\""));
    // Every event is free of the relay token and the user's key.
    for (const auto& event : e) {
        EXPECT_EQ(event.dump().find(kToken), std::string::npos);
        EXPECT_EQ(event.dump().find(kKey), std::string::npos);
    }
}

// Two turns on one executor. The run id must differ for each turn, while the task id comes from
// the agent id and stays the same.
TEST_F(RelayHost, EachTurnHasAFreshRunIdAndTheBindingsProtocol) {
    cloud_.script_run(testing::RunScript::stream({testing::delta("x"), testing::complete()}));
    request_.model_pick = "mine";
    auto host = executor();
    ASSERT_TRUE(host.execute_turn(request_));
    ASSERT_TRUE(host.execute_turn(request_));
    const auto sent = cloud_.requests_to(testing::FakeRelayCloud::kRunStream);
    ASSERT_EQ(sent.size(), 2u);
    const json a = json::parse(sent[0].body), b = json::parse(sent[1].body);
    EXPECT_NE(a["run_id"], b["run_id"]);
    EXPECT_EQ(a["run_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(a["task_id"], b["task_id"]);
    EXPECT_EQ(a["custom_model"]["protocol"], "anthropic");
    // A turn without tools sends an empty list, but an unset temperature sends no key at all.
    EXPECT_EQ(a["tools"], json::array());
    EXPECT_FALSE(a.contains("temperature"));
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + kToken);
}

// Each case fails before anything is sent. An unbound pick fails before the agent is announced, so
// it leaves no event; the tool and folder problems are found after AgentInit and leave just that
// one.
TEST_F(RelayHost, FailuresBeforeTheStream) {
    struct Case {
        std::string name;
        std::string pick;
        Strings tools;
        std::optional<std::string> root;
        // Compared as a prefix, because the last case goes on with a list of available tools that
        // depends on the project.
        std::string error;
        Strings events;
    };
    const std::string file = (project_ / "notes.txt").string();
    const std::vector<Case> cases = {
        {"unbound pick",
         "gone:m",
         {},
         std::nullopt,
         "no binding resolved for model pick \"gone:m\" \xE2\x80\x94 was it removed from your "
         "Kestrova models?",
         {}},
        {"tools without a root",
         "fake:m",
         {"read_file"},
         std::nullopt,
         "agent declares tools but the relay run has no workspace root",
         {"AgentInit"}},
        {"root that is a file",
         "fake:m",
         {"read_file"},
         file,
         "The project folder \"" + file +
             "\" is a file, not a folder: put the folder that holds it, \"" + project_.string() +
             "\", in the Project field.",
         {"AgentInit"}},
        {"tools the project cannot provide",
         "fake:m",
         {"read_file", "nope", "web_fetch"},
         project_.string(),
         "Agent node 'Reader' declares tool(s) this run cannot provide: nope, "
         "web_fetch. Available: ",
         {"AgentInit"}},
    };
    for (const auto& c : cases) {
        // A new recorder for each case, and cleared callbacks, so that the events of one case do
        // not add to those of the next.
        events_ = std::make_shared<testing::RecordingCallback>();
        request_.callbacks = {};
        request_.callbacks.register_callback(events_);
        request_.model_pick = c.pick;
        request_.tool_ids = c.tools;
        auto reply = executor(c.root).execute_turn(request_);
        ASSERT_FALSE(reply) << c.name;
        EXPECT_TRUE(reply.error().message().starts_with(c.error))
            << c.name << ": " << reply.error().message();
        EXPECT_EQ(types(), c.events) << c.name;
    }
    // Checked once after the loop: no case made a request of any kind to the cloud.
    EXPECT_TRUE(cloud_.requests().empty());
}

// Takes the list after "Available: " apart and checks that it is sorted, offers the file tools and
// leaves out memory_search.
TEST_F(RelayHost, TheMissingToolsTextListsWhatTheProjectHas) {
    request_.tool_ids = {"nope"};
    auto reply = executor(project_.string()).execute_turn(request_);
    ASSERT_FALSE(reply);
    const std::string text = reply.error().message();
    const std::string marker = "Available: ";
    const auto at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    Strings names;
    std::string rest = text.substr(at + marker.size());
    for (std::size_t pos = 0;;) {
        const auto comma = rest.find(", ", pos);
        // For the last name comma is npos, and the huge count it gives is cut by substr to the end
        // of the text. The name is therefore stored before the loop breaks.
        names.push_back(rest.substr(pos, comma - pos));
        if (comma == std::string::npos) break;
        pos = comma + 2;
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << text;
    EXPECT_NE(std::find(names.begin(), names.end(), "read_file"), names.end()) << text;
    EXPECT_EQ(std::find(names.begin(), names.end(), "memory_search"), names.end()) << text;
}

// The workspace has a create_file tool, but the agent declared only read_file. The call is
// answered with an error result, nothing is written, and the turn itself still succeeds.
TEST_F(RelayHost, OnlyTheDeclaredToolsRun) {
    cloud_.script_run(testing::RunScript::stream(
        {testing::tool_start("c1", "create_file", {{"path", "x.txt"}, {"content", "x"}}),
         testing::CloudStep::await_tool_result("c1"), testing::complete()}));
    request_.tool_ids = {"read_file"};
    auto reply = executor(project_.string()).execute_turn(request_);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_FALSE(fs::exists(project_ / "x.txt"));
    ASSERT_EQ(cloud_.tool_results().size(), 1u);
    EXPECT_EQ(cloud_.tool_results()[0], (json{{"is_error", true},
                                              {"output", "Not found: Tool not found: create_file"},
                                              {"tool_id", "c1"}}));
    EXPECT_EQ(reply->tool_results.at(0).success, false);
}

// The stop tool comes from can_stop_feedback and not from tool_ids, and it touches no files, so
// the executor needs no root. Calling it sets is_stop and turns the completion reason from
// "final_answer" into "stop_feedback", even though text follows the call.
TEST_F(RelayHost, AnAgentThatMayStopTheLoopDeclaresOnlyTheStopTool) {
    cloud_.script_run(testing::RunScript::stream(
        {testing::tool_start("s1", "stop_feedback", {{"reason", "fine"}}),
         testing::CloudStep::await_tool_result("s1"), testing::delta("Good."),
         testing::complete()}));
    request_.can_stop_feedback = true;
    auto reply = executor().execute_turn(request_);  // no project needed
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_TRUE(reply->is_stop);
    EXPECT_FALSE(reply->usage);  // no usage event, no usage
    const json body = sent();
    ASSERT_EQ(body["tools"].size(), 1u);
    EXPECT_EQ(body["tools"][0]["name"], "stop_feedback");
    EXPECT_EQ(events().back()["reason"], "stop_feedback");
    EXPECT_EQ(cloud_.tool_results().at(0)["output"], "Feedback loop stop signal sent.");
}

// The refusal text differs from the "Not found" one given when some tools are declared: here the
// turn has no tools at all. The call is still reported as events and answered, so the cloud's wait
// for c1 ends.
TEST_F(RelayHost, WithoutToolsACallIsRefusedAsNotAvailable) {
    cloud_.script_run(testing::RunScript::stream(
        {testing::tool_start("c1", "read_file", {{"path", "a"}}),
         testing::CloudStep::await_tool_result("c1"), testing::complete()}));
    auto reply = executor().execute_turn(request_);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(sent()["tools"], json::array());
    EXPECT_EQ(cloud_.tool_results().at(0)["output"],
              "tool \"read_file\" is not available in this host");
    const auto e = events();
    // The index is 3 because the model sent no text: AgentInit, BeforeLlmCall and BeforeToolCall
    // come first, with no LlmDelta.
    EXPECT_EQ(e[3]["type"], "AfterToolCall");
    EXPECT_EQ(e[3]["success"], false);
}

TEST_F(RelayHost, TheInputIsTheLastUserMessagesText) {
    cloud_.script_run(testing::RunScript::stream({testing::complete()}));
    llm::ChatMessage parts;
    parts.role = llm::Role::User;
    parts.content = json::array({{{"type", "text"}, {"text", "first"}},
                                 {{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}},
                                 {{"type", "text"}, {"text", "second"}}});
    // The wanted message is neither the first user message nor the last message overall. Its two
    // text parts are joined by a newline and the image between them is skipped.
    request_.messages = {llm::ChatMessage::user("old"), parts,
                         llm::ChatMessage::assistant("later")};
    ASSERT_TRUE(executor().execute_turn(request_));
    EXPECT_EQ(events()[0]["input"], "first\nsecond");
    EXPECT_EQ(events()[2]["content"], "");  // a leg without text
    EXPECT_FALSE(events()[2].contains("usage"));
}

// Each failure gives the same text twice: in the error that is returned and in a closing
// AgentError event that carries the agent's name.
TEST_F(RelayHost, HowATurnEnds) {
    struct Case {
        std::string name;
        testing::RunScript script;
        std::string error;
        bool error_event;
    };
    auto silent =
        testing::RunScript::stream({testing::delta("partial"), testing::CloudStep::silence(10s)});
    const std::vector<Case> cases = {
        {"the cloud gives up",
         testing::RunScript::stream(
             {testing::delta("a"),
              testing::CloudStep::event({{"type", "Error"}, {"message", "model down"}})}),
         "server run failed: model down", true},
        {"refused", testing::RunScript::refuse(401, R"({"error":"bad token"})"),
         "server stream door failed (HTTP 401): bad token", true},
        {"silent past the idle limit", silent, "relay turn timed out", true},
    };
    for (const auto& c : cases) {
        // Drops the script of the case before, so that each turn meets only its own.
        cloud_.reset();
        cloud_.script_run(c.script);
        events_ = std::make_shared<testing::RecordingCallback>();
        request_.callbacks = {};
        request_.callbacks.register_callback(events_);
        auto host = executor();
        // Has to stay well below the script's 10 s of silence, so that the idle limit ends the
        // turn and not the end of the stream.
        host.set_idle_limit(300ms);
        auto reply = host.execute_turn(request_);
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error().message(), c.error) << c.name;
        const auto e = events();
        // Must be fatal, since back() on an empty vector is undefined.
        ASSERT_FALSE(e.empty()) << c.name;
        EXPECT_EQ(e.back()["type"], "AgentError") << c.name;
        EXPECT_EQ(e.back()["error"], c.error) << c.name;
        EXPECT_EQ(e.back()["name"], "Reader") << c.name;
    }
}

// A stop during a silent stream ends the turn as cancelled. Unlike the failures above, it adds no
// AgentError event.
TEST_F(RelayHost, AStoppedTurnIsCancelledWithoutAnErrorEvent) {
    cloud_.script_run(
        testing::RunScript::stream({testing::delta("a"), testing::CloudStep::silence(20s)}));
    std::stop_source run;
    request_.stop = run.get_token();
    // execute_turn blocks this thread, so another one has to ask for the stop. It waits for the
    // third event, the LlmDelta, which places the stop in the silence after the text.
    std::thread stopper([&] {
        while (events_->size() < 3) std::this_thread::sleep_for(2ms);
        run.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto reply = executor().execute_turn(request_);
    // Joined before the first assertion that can return early, because destroying a thread that is
    // still joinable ends the program.
    stopper.join();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().is_cancelled());
    EXPECT_EQ(reply.error().message(), "Flow cancelled");
    // Half of the scripted 20 s silence: staying below it shows that the stop broke off the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(types(), (Strings{"AgentInit", "BeforeLlmCall", "LlmDelta"}));
}

}  // namespace
}  // namespace kestrova::desktop
