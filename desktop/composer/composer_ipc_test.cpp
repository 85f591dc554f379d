// Composer commands end to end through the program's invoke handler (the same road the page's
// calls take, without a window): real flow runs against the loopback OpenAI-compatible server,
// a fixture project on disk, and the per-user folder in a temporary HOME.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "agent_tools/registry/tool_ids.h"
#include "agents/flows/store.h"
#include "desktop/commands.h"
#include "desktop/composer/binding.h"
#include "desktop/composer/composer.h"
#include "desktop/composer/test_support.h"
#include "testing/fake_openai_server.h"
#include "testing/fifo.h"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Strings = std::vector<std::string>;

// Serves as the providers' key and is then searched for in answers, events and log lines, so a
// copy that slips into one of them is noticed.
const std::string kSecret = "sk-SECRET-a1b2c3d4e5";

// The name must be a registered tool, because the lookup's result is dereferenced without a check.
std::string tool_id(std::string_view name) {
    return std::string(*tools::id_for_name(name));
}

// Replaces an existing file. The stream is a temporary that closes at the end of its statement, so
// the text is on disk when the function returns. Binary mode keeps the size equal to the text's
// length, which the cases one byte past a cap rely on.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Adds a fake model server and a providers file that points to it, so a pick such as
// "fake:model-a" resolves to that server with the model id "model-a". Tests that need other model
// files write over these or remove them.
class ComposerIpc : public InvokeTest {
  protected:
    ComposerIpc() : InvokeTest("kestrova-composer") {}

    // The server has to run before the file is written, since its base URL goes into the provider
    // entry.
    void SetUp() override {
        home_ = root_ / ".kestrova";
        ASSERT_TRUE(server_.start());
        write_providers(json::array(
            {json{{"kind", "fake"}, {"base_url", server_.base_url()}, {"api_key", kSecret}}}));
    }
    // The base is torn down while the server still answers. Stopping the server first would cut
    // off a run that still had a request open.
    void TearDown() override {
        InvokeTest::TearDown();
        server_.stop();
    }

    // Writes the whole file anew, in the folder where the run's preparation looks for it.
    void write_providers(const json& value) {
        write_file(home_ / "USER" / "providers.json", value.dump());
    }

    // The run's messages once it has ended, durations set to 0.
    std::vector<json> finished(uint64_t channel) {
        auto list = messages_at_end(channel);
        // Durations differ from run to run, so they are levelled to keep the messages comparable.
        // Messages without the field stay as they are.
        for (auto& m : list) {
            if (m.contains("duration_ms")) m["duration_ms"] = 0;
        }
        return list;
    }

    fs::path home_;
    testing::FakeOpenAiServer server_;
};

// Checks the textual form: 36 characters, hyphens after 8, 4, 4 and 4 digits, and lower-case hex.
// Index 14 is the first digit of the third group (8 + 1 + 4 + 1), where version 4 puts its "4".
bool is_uuid_v4(const std::string& s) {
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-' ||
        s[14] != '4')
        return false;
    for (char c : s)
        if (c != '-' && !(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'f')) return false;
    return true;
}

// Follows one full run from the start command to the last event and to the requests the model
// server saw. The first agent needs two model calls, one that asks for the file and one that uses
// its text. The second agent needs one.
TEST_F(ComposerIpc, TwoAgentsWithFileToolsSendTheExactEventSequence) {
    // The replies are used in the order of the requests: the tool call, the first agent's answer
    // after the tool result, then the second agent's answer.
    server_.reply_with({
        testing::FakeOpenAiServer::events(testing::FakeOpenAiServer::tool_call_stream(
            "call_1", "read_file", R"({"path":"notes.txt"})")),
        testing::FakeOpenAiServer::events(
            testing::FakeOpenAiServer::text_stream({"It says ", "blue"})),
        testing::FakeOpenAiServer::events(testing::FakeOpenAiServer::text_stream({"BLUE"})),
    });
    json flow = chain_flow(
        "colours",
        {agent_node("a", "Reader",
                    {{"model", "fake:model-a"},
                     {"systemPrompt", "Read."},
                     {"tools", json::array({tool_id("read_file")})}}),
         agent_node("b", "Shouter", {{"model", "fake:model-b"}, {"systemPrompt", "Shout."}})});
    // The project folder is needed because one agent declares a tool. Without it the start would
    // be rejected.
    auto [channel, answer] = start(
        {{"definition", flow}, {"input", "what colour?"}, {"workspaceRoot", project_.string()}});
    ASSERT_EQ(answer.kind, platform::shell::ReplyKind::Json) << answer.payload;
    const std::string run_id = answer.value();
    EXPECT_TRUE(is_uuid_v4(run_id)) << run_id;

    const auto events = finished(channel);
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e["type"]);
    // The indexes used below count from this list: 3 and 15 are the two "AgentInit" events, 6 and
    // 7 the tool call and its result. The reply that only calls a tool brings no "LlmDelta", while
    // the two text pieces of the second reply bring two.
    const std::vector<std::string> expected_types = {
        "RunLane",          "PipelineStart",     "PipelineStepStart", "AgentInit",
        "BeforeLlmCall",    "AfterLlmCall",      "BeforeToolCall",    "AfterToolCall",
        "BeforeLlmCall",    "LlmDelta",          "LlmDelta",          "AfterLlmCall",
        "AgentCompleted",   "PipelineStepDone",  "PipelineStepStart", "AgentInit",
        "BeforeLlmCall",    "LlmDelta",          "AfterLlmCall",      "AgentCompleted",
        "PipelineStepDone", "PipelineCompleted", "RunResult"};
    EXPECT_EQ(types, expected_types) << json(events).dump(1);

    EXPECT_EQ(events.front(), (json{{"type", "RunLane"}, {"lane", "in-process"}}));
    // The comparison above ignores the text form. This one fixes the bytes the page gets, with the
    // keys in alphabetical order as the plain JSON type keeps them.
    EXPECT_EQ(events.front().dump(), R"({"lane":"in-process","type":"RunLane"})");
    EXPECT_EQ(events.back().dump(), R"({"output":"BLUE","status":"Completed","type":"RunResult"})");
    // The first agent's settings were pointed at the pick and the bound model.
    EXPECT_EQ(events[3]["provider"], "fake:model-a");
    // The pick and the model id are separate fields: the event keeps "fake:model-a" as the
    // provider, while the id has lost its prefix.
    EXPECT_EQ(events[3]["model_id"], "model-a");
    EXPECT_EQ(events[3]["input"], "what colour?");
    EXPECT_EQ(events[15]["model_id"], "model-b");
    // The second agent's input is the first agent's whole output, the pieces "It says " and "blue"
    // joined.
    EXPECT_EQ(events[15]["input"], "It says blue");
    EXPECT_EQ(events[6]["tool_name"], "read_file");
    EXPECT_EQ(events[7]["success"], true);
    // This text can only come from the project's notes.txt, so the tool really read the file below
    // the given folder.
    EXPECT_NE(events[7]["result"].get<std::string>().find("the notes say: blue"),
              std::string::npos);

    // What reached the model: the bound model ids, the user's key, the file tool declared.
    const auto requests = server_.requests();
    // Two requests from the first agent and one from the second. The count must hold before the
    // entries are indexed.
    ASSERT_EQ(requests.size(), 3u);
    const json first = json::parse(requests[0].body);
    EXPECT_EQ(first["model"], "model-a");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + kSecret);
    ASSERT_TRUE(first.contains("tools"));
    ASSERT_EQ(first["tools"].size(), 1u);
    EXPECT_EQ(first["tools"][0]["function"]["name"], "read_file");
    const json second = json::parse(requests[1].body);
    // The last message of the second request is the tool's result, handed back to the model.
    EXPECT_NE(second["messages"].back()["content"].get<std::string>().find("the notes say: blue"),
              std::string::npos);
    const json third = json::parse(requests[2].body);
    EXPECT_EQ(third["model"], "model-b");
    // An agent without tools sends no "tools" key at all, not an empty list.
    EXPECT_FALSE(third.contains("tools"));
    // The end event is sent before the task takes its id off the table, so having seen "RunResult"
    // does not yet mean that the run is gone.
    wait_runs_gone();
}

// Stops a run while its first model answer is still streaming, and checks that the stop reaches
// the stream, that the page hears of the end once, and that the chain goes no further.
TEST_F(ComposerIpc, AStopInTheMiddleEndsWithExactlyOneTerminalEvent) {
    // The first agent streams slowly; the second must never be asked.
    Strings slow;
    // Forty pieces with the 50 ms given below make about two seconds of stream, which leaves time
    // for the stop to land inside it.
    for (int i = 0; i < 40; ++i)
        slow.push_back(testing::FakeOpenAiServer::text_chunk("w" + std::to_string(i) + " "));
    slow.push_back("[DONE]");
    server_.reply_with(
        {testing::FakeOpenAiServer::events(slow, std::chrono::milliseconds(50)),
         testing::FakeOpenAiServer::events(testing::FakeOpenAiServer::text_stream({"never"}))});
    json flow = chain_flow("slow", {agent_node("a", "Talker", {{"model", "fake:m"}}),
                                    agent_node("b", "Second", {{"model", "fake:m"}})});
    auto [channel, answer] = start({{"definition", flow}, {"input", "talk"}});
    ASSERT_EQ(answer.kind, platform::shell::ReplyKind::Json) << answer.payload;
    const std::string run_id = answer.value();
    // Waiting for the first piece of text makes sure that the model stream is open. A stop sent
    // straight away could land before the first step, which the next test covers.
    ASSERT_TRUE(page_->wait_for(channel, [](const json& m) { return m["type"] == "LlmDelta"; }));
    EXPECT_TRUE(state_->composer->runs->contains(agents::RunId(run_id)));

    const Answer stopped = call("composer_stop_flow_run", {{"runId", run_id}});
    EXPECT_EQ(stopped.kind, platform::shell::ReplyKind::Json);
    EXPECT_EQ(stopped.payload, "null");
    // This is checked without waiting, since the stop itself takes the run off the list. When the
    // task later removes its id, it finds nothing left to remove.
    EXPECT_FALSE(state_->composer->runs->contains(agents::RunId(run_id)));

    const auto events = finished(channel);
    size_t terminal = 0;
    // Each comparison adds 1 for an end event of either kind, so two ends, or none, would show in
    // the count.
    for (const auto& e : events) terminal += e["type"] == "RunResult" || e["type"] == "RunError";
    EXPECT_EQ(terminal, 1u);
    // A stop ends the run as an error with a fixed text. No partial output is sent as a result.
    EXPECT_EQ(events.back().dump(), R"({"error":"Flow cancelled","type":"RunError"})")
        << json(events).dump(1);
    wait_runs_gone();
    // Nothing follows the end, the second agent was never asked, and later stops change nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The pause above gives a late message the time to arrive. The count must still be that of the
    // list taken at the end event.
    EXPECT_EQ(page_->messages(channel).size(), events.size());
    // The second scripted reply stays unused: one request means that the second agent never
    // reached the model.
    EXPECT_EQ(server_.requests().size(), 1u);
    // One id belongs to a run that has ended and the other was never given out. Both answer null
    // like a stop that worked, so the page need not know whether its run is still going.
    for (const auto& id : {run_id, std::string("never-started")}) {
        const Answer again = call("composer_stop_flow_run", {{"runId", id}});
        EXPECT_EQ(again.payload, "null");
    }
}

// Covers the race between the start command's answer and the task's first step. Whichever comes
// first, the channel must get one end event.
TEST_F(ComposerIpc, ARunStoppedBeforeItsFirstStepStillSendsItsEnd) {
    server_.reply_with(testing::FakeOpenAiServer::events(
        testing::FakeOpenAiServer::text_stream({"late"}), std::chrono::milliseconds(0)));
    // A flow that only starts once its first model answer... is stopped straight after start.
    json flow = chain_flow("quick", {agent_node("a", "A", {{"model", "fake:m"}})});
    // Where the stop lands depends on thread scheduling, so several rounds give different timings
    // a chance. For the same reason the check below accepts either kind of end.
    for (int i = 0; i < 5; ++i) {
        auto [channel, answer] = start({{"definition", flow}, {"input", "x"}});
        ASSERT_EQ(answer.kind, platform::shell::ReplyKind::Json);
        call("composer_stop_flow_run", {{"runId", answer.value()}});
        const auto events = finished(channel);
        size_t terminal = 0;
        for (const auto& e : events)
            terminal += e["type"] == "RunResult" || e["type"] == "RunError";
        EXPECT_EQ(terminal, 1u);
        // "RunLane" is sent by the start command before the task exists, so even the quickest stop
        // cannot come ahead of it.
        EXPECT_EQ(events.front()["type"], "RunLane");
    }
    wait_runs_gone();
}

// One way for a start to be rejected: the two model files as they lie on disk, the agent's
// settings, and the message that must come back.
struct ProviderCase {
    std::string name;
    std::optional<std::string> providers;  // file text; nullopt: no file
    // As for the providers, nullopt leaves the file out, which gives another message than a file
    // with bad content.
    std::optional<std::string> custom;
    json agent_config;  // of the one agent node
    // Copied into the call's body first, so a case can add a project folder, a relay, a memory or
    // bridged models.
    json extra;         // more arguments of the call
    // Only the start of the message is compared, because some messages go on with the JSON
    // parser's own words.
    std::string expected;
};

// Runs through the reasons why preparation can fail. In each case the command must answer with an
// error that does not hold the key, and the channel must stay silent, since the page would
// otherwise take the run as started.
TEST_F(ComposerIpc, FailuresBeforeTheRunRejectAndSendNothing) {
    // The answer when a pick matches no provider and there is no custom models file to look in.
    // Several cases end here by different ways.
    const std::string no_custom = "cannot read " +
                                  (home_ / "USER" / "custom-models.json").string() +
                                  ": No such file or directory (os error 2)";
    // A complete entry for the cases whose problem lies elsewhere. Its address is not the fake
    // server's, and no case gets far enough to call it.
    const std::string ok_providers =
        json::array(
            {json{{"kind", "fake"}, {"base_url", "http://127.0.0.1:9"}, {"api_key", kSecret}}})
            .dump();
    // The broken JSON holds the key, so its message must not quote the file. Providers given as an
    // object count as having none, and the search moves on to the custom models. Of two entries of
    // one kind the first decides, even when only the second is complete. A pick without a prefix,
    // "fake" or ":m", is looked up among the custom models. The files past their cap are one byte
    // too long and made of blanks, so size alone refuses them. An empty project folder counts as
    // none.
    const std::vector<ProviderCase> cases = {
        {"bad JSON",
         R"([{"kind":"fake","api_key":")" + kSecret,
         std::nullopt,
         {{"model", "fake:m"}},
         json::object(),
         "providers.json is not valid JSON: "},
        {"object instead of array",
         "{}",
         std::nullopt,
         {{"model", "fake:m"}},
         json::object(),
         no_custom},
        {"missing api_key, second entry unused",
         json::array({json{{"kind", "fake"}, {"base_url", "http://x"}},
                      json{{"kind", "fake"}, {"base_url", "http://y"}, {"api_key", kSecret}}})
             .dump(),
         std::nullopt,
         {{"model", "fake:m"}},
         json::object(),
         R"(provider "fake" is missing "api_key")"},
        {"missing base_url",
         json::array({json{{"kind", "fake"}, {"base_url", ""}, {"api_key", kSecret}}}).dump(),
         std::nullopt,
         {{"model", "fake:m"}},
         json::object(),
         R"(provider "fake" is missing "base_url")"},
        {"no colon goes to custom models",
         ok_providers,
         std::nullopt,
         {{"model", "fake"}},
         json::object(),
         no_custom},
        {"leading colon goes to custom models",
         ok_providers,
         "[]",
         {{"model", ":m"}},
         json::object(),
         "model \":m\" is neither a connected provider's model nor in custom-models.json "
         "\xE2\x80\x94 "
         "was it removed from your Kestrova models?"},
        {"custom models not a list",
         ok_providers,
         "{}",
         {{"model", "other:m"}},
         json::object(),
         "custom-models.json is not a list"},
        {"custom models not JSON",
         ok_providers,
         "[",
         {{"model", "other:m"}},
         json::object(),
         "custom-models.json is not valid JSON: "},
        {"custom model without model_id",
         ok_providers,
         json::array({json{{"id", "mine"}, {"base_url", "http://x"}, {"api_key", kSecret}}}).dump(),
         {{"model", "mine"}},
         json::object(),
         R"(custom model "mine" is missing "model_id")"},
        {"bridged prefix without a bridged model",
         ok_providers,
         std::nullopt,
         {{"model", "claude_code:"}},
         json::object(),
         "Claude Agent isn't reachable for A right now \xE2\x80\x94 check it is switched on under "
         "Settings \xE2\x86\x92 Providers"},
        {"tools on a bridged model",
         ok_providers,
         std::nullopt,
         {{"model", "acp:codex:gpt"}, {"tools", json::array({tool_id("read_file")})}},
         {{"bridged",
           {{"acp:codex:gpt",
             {{"base_url", "http://b"}, {"api_key", kSecret}, {"model_id", "g"}}}}}},
         "A runs on Codex, which works without tools in a flow \xE2\x80\x94 take its tools off, or "
         "pick another model"},
        {"no model selected", ok_providers, std::nullopt, json::object(), json::object(),
         "an agent node has no model selected"},
        {"providers past their cap",
         std::string(kMaxModelFile + 1, ' '),
         std::nullopt,
         {{"model", "fake:m"}},
         json::object(),
         "providers.json is larger than 1 MiB"},
        {"custom models past their cap",
         ok_providers,
         std::string(kMaxModelFile + 1, ' '),
         {{"model", "mine"}},
         json::object(),
         "custom-models.json is larger than 1 MiB"},
        {"tools without a project",
         ok_providers,
         std::nullopt,
         {{"model", "fake:m"}, {"tools", json::array({"read_file"})}},
         json::object(),
         "this flow's agents declare tools but no project is open \xE2\x80\x94 open the project "
         "the "
         "tools should run in, then run again"},
        {"tools with an empty project",
         ok_providers,
         std::nullopt,
         {{"model", "fake:m"}, {"tools", json::array({"read_file"})}},
         {{"workspaceRoot", ""}},
         "this flow's agents declare tools but no project is open \xE2\x80\x94 open the project "
         "the "
         "tools should run in, then run again"},
        {"project that is a file",
         ok_providers,
         std::nullopt,
         {{"model", "fake:m"}, {"tools", json::array({"read_file"})}},
         {{"workspaceRoot", (root_ / "project" / "notes.txt").string()}},
         "The project folder \"" + (root_ / "project" / "notes.txt").string() +
             "\" is a file, not a folder: put the folder that holds it, \"" +
             (root_ / "project").string() + "\", in the Project field."},
        {"relay lane with a pick that binds nowhere",
         ok_providers,
         std::nullopt,
         {{"model", "other:m"}},
         {{"relay", {{"token", kSecret}, {"workspaceRoot", nullptr}}}},
         no_custom},
        {"cloud memory without a model",
         ok_providers,
         std::nullopt,
         json::object(),
         {{"memory", {{"token", kSecret}}}},
         "an agent node has no model selected"},
    };
    for (const auto& c : cases) {
        // Clears what the previous case wrote, and on the first round the file from SetUp. A
        // leftover file would change which message comes.
        fs::remove_all(home_ / "USER");
        if (c.providers) write_file(home_ / "USER" / "providers.json", *c.providers);
        if (c.custom) write_file(home_ / "USER" / "custom-models.json", *c.custom);
        json body = c.extra;
        // The case's extra arguments are already in the body, and the definition and the input
        // join them there.
        body["definition"] = chain_flow("f", {agent_node("a", "A", c.agent_config)});
        body["input"] = "go";
        // Counts the messages of the whole page, so one sent on another channel would be noticed
        // too.
        const size_t before = page_->total();
        auto [channel, answer] = start(body);
        EXPECT_EQ(answer.kind, platform::shell::ReplyKind::Error) << c.name;
        EXPECT_TRUE(answer.payload.starts_with(c.expected))
            << c.name << ": " << answer.payload << "\nexpected: " << c.expected;
        // Holds for every case, also for those whose files or arguments contain the key.
        EXPECT_EQ(answer.payload.find(kSecret), std::string::npos) << c.name;
        EXPECT_EQ(page_->total(), before) << c.name << ": nothing goes to the channel";
        // The same preparation fails the one-shot run with the same text (no bridged models there).
        if (!c.extra.contains("relay") && !c.extra.contains("memory") &&
            !c.extra.contains("bridged")) {
            // The one-shot command shares the preparation, so it must reject with the same text.
            // Cases with a relay, a memory or bridged models are left out because that command has
            // no such arguments.
            json run_body = body;
            const Answer one_shot = call("composer_run_flow", run_body);
            EXPECT_EQ(one_shot.kind, platform::shell::ReplyKind::Error) << c.name;
            EXPECT_TRUE(one_shot.payload.starts_with(c.expected))
                << c.name << ": " << one_shot.payload;
        }
    }
    // A run enters the table only after its preparation has worked, so a rejected start leaves no
    // entry behind.
    EXPECT_EQ(state_->composer->runs->size(), 0u);
    // Preparation reads files and settings only. None of the cases may reach the model server.
    EXPECT_TRUE(server_.requests().empty());
}

// One flow mixes the three sources of a model, and each request must carry the model id and the
// key of its own source.
TEST_F(ComposerIpc, BridgedAndCustomModelsReachTheirEndpoints) {
    server_.reply_with(
        testing::FakeOpenAiServer::events(testing::FakeOpenAiServer::text_stream({"ok"})));
    // The custom model shares the server's address with the provider, so only the model id and the
    // key tell the requests apart.
    write_file(home_ / "USER" / "custom-models.json",
               json::array({json{{"id", "mine"},
                                 {"base_url", server_.base_url()},
                                 {"api_key", "sk-custom"},
                                 {"model_id", "custom-model"},
                                 {"protocol", ""}}})
                   .dump());
    // The pick "fake:a:b" is split at its first colon, giving the provider "fake" and the model id
    // "a:b". Two agents use the same pick, so one binding has to serve both.
    json flow = chain_flow("mix", {agent_node("a", "A", {{"model", "claude_code:"}}),
                                   agent_node("b", "B", {{"model", "mine"}}),
                                   agent_node("c", "C", {{"model", "fake:a:b"}}),
                                   agent_node("d", "D", {{"model", "fake:a:b"}})});
    // Here the bridged model comes as a list in the order base URL, key, model id. The rejection
    // cases above send it as an object with named fields, and the command takes both forms.
    auto [channel, answer] = start(
        {{"definition", flow},
         {"input", "hi"},
         {"bridged",
          {{"claude_code:", json::array({server_.base_url(), "sk-bridged", "bridged-model"})}}}});
    ASSERT_EQ(answer.kind, platform::shell::ReplyKind::Json) << answer.payload;
    const auto events = finished(channel);
    EXPECT_EQ(events.back()["type"], "RunResult") << json(events).dump(1);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The agents run in chain order, so request i belongs to agent i and the pairs can be compared
    // by index.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"bridged-model", "sk-bridged"},
        {"custom-model", "sk-custom"},
        {"a:b", kSecret},
        {"a:b", kSecret}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(json::parse(requests[i].body)["model"], expected[i].first) << i;
        EXPECT_EQ(requests[i].header("authorization"), "Bearer " + expected[i].second) << i;
    }
}

// Makes the model endpoint refuse the key, in a started run and in a one-shot run, and looks for
// the key in each place where an error text could carry it.
TEST_F(ComposerIpc, NoSecretInRejectionsEventsOrLogLines) {
    // The endpoint refuses the key; its refusal and every event must not carry the key.
    server_.reply_with(
        testing::FakeOpenAiServer::error(401, R"({"error":{"message":"Incorrect API key"}})"));
    json flow = chain_flow("secret", {agent_node("a", "A", {{"model", "fake:m"}})});
    ::testing::internal::CaptureStderr();
    // Standard error is captured from before the start, so lines written during preparation are
    // searched as well.
    auto [channel, answer] = start({{"definition", flow}, {"input", "hi"}});
    ASSERT_EQ(answer.kind, platform::shell::ReplyKind::Json) << answer.payload;
    const auto events = finished(channel);
    // The one-shot run has no events and returns the endpoint's refusal in its answer, which is a
    // second way for the key to get out.
    const Answer one_shot = call("composer_run_flow", {{"definition", flow}, {"input", "hi"}});
    // The task may still write to standard error after its end event, so the capture must stay
    // open until the run is gone.
    wait_runs_gone();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
    EXPECT_EQ(json(events).dump().find(kSecret), std::string::npos);
    EXPECT_EQ(one_shot.payload.find(kSecret), std::string::npos);
    // Shows that the refusal did reach the page. Without it the searches above would also pass on
    // empty events.
    EXPECT_NE(json(events).dump().find("Incorrect API key"), std::string::npos)
        << json(events).dump(1);
    // The key did go to the endpoint, so its absence from the texts is not due to it never having
    // been used.
    EXPECT_EQ(server_.requests().at(0).header("authorization"), "Bearer " + kSecret);
}

// Two runs of one flow start together and write to the same conversation. The third run's request
// shows what was kept: each input must be followed by its own reply, with the two runs not mixed.
TEST_F(ComposerIpc, ConcurrentRunsOfOneFlowShareTheirConversationWhole) {
    // Each reply names its request's input, so every saved pair can be checked.
    std::vector<testing::ScriptedResponse> replies;
    // The short delays keep both model calls open for a while, so that the two runs are likely to
    // overlap.
    for (int i = 0; i < 3; ++i)
        replies.push_back(testing::FakeOpenAiServer::events(
            testing::FakeOpenAiServer::text_stream({"reply-" + std::to_string(i)}),
            std::chrono::milliseconds(40)));
    server_.reply_with(replies);
    // With this setting the agent's earlier turns are sent along with later runs of the flow.
    json flow = chain_flow(
        "talk", {agent_node("a", "A", {{"model", "fake:m"}, {"conversationMemory", true}})});

    // Filled by both threads under the mutex. Once the threads are joined it is read without the
    // lock.
    std::vector<std::pair<uint64_t, Answer>> runs;
    std::vector<std::thread> starters;
    std::mutex mu;
    for (const char* input : {"one", "two"}) {
        // The input is captured by value because the loop variable changes. The rest is captured
        // by reference and outlives the threads, which are joined in this scope.
        starters.emplace_back([&, input] {
            // The start is called outside the lock. Inside it, one command would wait for the
            // other and the starts could not overlap.
            auto started = start({{"definition", flow}, {"input", input}});
            std::lock_guard lock(mu);
            runs.push_back(std::move(started));
        });
    }
    for (auto& t : starters) t.join();
    ASSERT_EQ(runs.size(), 2u);
    // The payload is the run id, so two runs of the same flow must still get different ones.
    EXPECT_NE(runs[0].second.payload, runs[1].second.payload);
    for (auto& [channel, answer] : runs) {
        ASSERT_EQ(answer.kind, platform::shell::ReplyKind::Json) << answer.payload;
        EXPECT_EQ(finished(channel).back()["type"], "RunResult");
    }
    // Both earlier runs must be fully over before the third one starts, since its request is
    // compared with what they left behind.
    wait_runs_gone();

    // Which reply went to which input, from what the server saw.
    std::map<std::string, std::string> reply_of;
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Reply i went to the i-th request, and the last message of that request is its input. If
    // "two" arrived first, reply_of["two"] is "reply-0" and reply_of["one"] is "reply-1".
    for (size_t i = 0; i < 2; ++i) {
        const json body = json::parse(requests[i].body);
        reply_of[body["messages"].back()["content"]] = "reply-" + std::to_string(i);
    }

    auto [third, answer] = start({{"definition", flow}, {"input", "three"}});
    ASSERT_EQ(answer.kind, platform::shell::ReplyKind::Json);
    finished(third);
    requests = server_.requests();
    ASSERT_EQ(requests.size(), 3u);
    json messages = json::parse(requests[2].body)["messages"];
    std::vector<json> turns;
    // System messages are set aside, as they are not part of the saved turns.
    for (const auto& m : messages)
        if (m["role"] != "system") turns.push_back(m);
    // Two saved pairs and the new input: 2 + 2 + 1 = 5.
    ASSERT_EQ(turns.size(), 5u) << messages.dump(1);
    std::set<std::string> seen;
    // Visits i = 0 and i = 2, the user turn of each saved pair. Turns 0 to 3 are the history, and
    // turn 4 is checked on its own below.
    for (size_t i = 0; i + 1 < 4; i += 2) {
        ASSERT_EQ(turns[i]["role"], "user");
        ASSERT_EQ(turns[i + 1]["role"], "assistant");
        const std::string input = turns[i]["content"];
        // A pair torn apart by the other run would show here as a reply that belongs to the other
        // input.
        EXPECT_EQ(turns[i + 1]["content"], reply_of[input]) << messages.dump(1);
        seen.insert(input);
    }
    // Which pair comes first depends on timing, so the inputs are compared as a set.
    EXPECT_EQ(seen, (std::set<std::string>{"one", "two"}));
    EXPECT_EQ(turns[4]["content"], "three");

    // A new conversation: the next run starts from nothing.
    EXPECT_EQ(call("composer_new_conversation", {{"flowId", "talk"}}).payload, "null");
    auto [fourth, fourth_answer] = start({{"definition", flow}, {"input", "four"}});
    ASSERT_EQ(fourth_answer.kind, platform::shell::ReplyKind::Json);
    finished(fourth);
    // The fourth request of the whole test, so index 3.
    messages = json::parse(server_.requests().at(3).body)["messages"];
    EXPECT_EQ(messages.back()["content"], "four");
    size_t non_system = 0;
    for (const auto& m : messages) non_system += m["role"] != "system";
    // Only the new input is left. One kept turn from the three earlier runs would raise the count.
    EXPECT_EQ(non_system, 1u) << messages.dump(1);
}

// The one-shot run puts into its answer what a started run would send as events.
TEST_F(ComposerIpc, RunFlowAnswersTheWholeRunInItsKeyOrder) {
    server_.reply_with(
        testing::FakeOpenAiServer::events(testing::FakeOpenAiServer::text_stream({"done"})));
    json flow = chain_flow("once", {agent_node("a", "A", {{"model", "fake:m"}})});
    const Answer answer = call("composer_run_flow", {{"definition", flow}, {"input", "go"}});
    ASSERT_EQ(answer.kind, platform::shell::ReplyKind::Json) << answer.payload;
    // The ordered type keeps the keys as they stand in the payload. The plain one would sort them,
    // and the check of their order would mean nothing.
    const auto reply = nlohmann::ordered_json::parse(answer.payload);
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"runId", "status", "output", "steps"}));
    EXPECT_TRUE(is_uuid_v4(reply["runId"]));
    EXPECT_EQ(reply["status"], "Completed");
    EXPECT_EQ(reply["output"], "done");
    ASSERT_EQ(reply["steps"].size(), 1u);
    EXPECT_EQ(reply["steps"][0]["node_id"], "a");
    EXPECT_EQ(reply["steps"][0]["output"], "done");
    // No event goes to the page and no run is listed, so there is nothing that a stop could find.
    EXPECT_EQ(page_->total(), 0u);
    EXPECT_EQ(state_->composer->runs->size(), 0u);
}

// Files past their caps in the scratch HOME, through the commands that read them: a flow file of
// 64 MiB + 1 byte is refused by its path and listed beside the others as unreadable, a providers
// file of 1 MiB + 1 byte is named with its cap.
TEST_F(ComposerIpc, FilesPastTheirCapsThroughTheHandler) {
    // Gives the list a readable flow beside the oversized one, and creates the flows folder
    // through the command itself.
    ASSERT_EQ(
        call("composer_save_flow", {{"id", "small"}, {"definition", {{"name", "Small"}}}}).kind,
        platform::shell::ReplyKind::Json);
    const fs::path big = home_ / "flows" / "big.json";
    write_file(big, "");
    // Grows the empty file to one byte past the cap without writing its content, which keeps the
    // test quick.
    fs::resize_file(big, agents::kMaxFlowDocument + 1);
    const Answer got = call("composer_get_flow", {{"id", "big"}});
    EXPECT_EQ(got.kind, platform::shell::ReplyKind::Error);
    EXPECT_EQ(got.payload, big.string() + " is larger than 64 MiB");
    const Answer listed = call("composer_list_flows", json::object());
    ASSERT_EQ(listed.kind, platform::shell::ReplyKind::Json) << listed.payload;
    std::map<std::string, json> by_id;
    // Keyed by id, so the checks do not depend on the order of the list.
    for (const auto& e : listed.value()) by_id[e["id"]] = e;
    ASSERT_EQ(by_id.size(), 2u) << listed.payload;
    EXPECT_EQ(by_id["big"]["valid"], false);
    // The list stays usable when one file is bad: that flow appears with "valid" false and a short
    // text, where opening it gives the path and the cap.
    EXPECT_EQ(by_id["big"]["error"], "unreadable flow document");
    EXPECT_EQ(by_id["small"]["name"], "Small");

    write_file(home_ / "USER" / "providers.json", "");
    // One byte past the cap again, this time for the model file, in place of the one that SetUp
    // wrote.
    fs::resize_file(home_ / "USER" / "providers.json", kMaxModelFile + 1);
    const Answer sources = call("composer_model_sources", json::object());
    // An unreadable file is not an error of this command. It answers normally and reports the
    // problem inside the entry of that source.
    ASSERT_EQ(sources.kind, platform::shell::ReplyKind::Json) << sources.payload;
    EXPECT_EQ(sources.value()["providers"]["state"], "unreadable");
    EXPECT_EQ(sources.value()["providers"]["problem"], "providers.json is larger than 1 MiB");
}

// The attack: FIFOs that no one writes in the places of a flow, the autosave and both model files.
// Each command that reads one answers at once with the file's path, and the list still shows the
// other flows: the page calls the list and the autosave at every start, on the main thread.
TEST_F(ComposerIpc, FifosInPlaceOfFilesAreRefusedNotWaitedOn) {
    // Opening a FIFO to read normally waits until someone opens it to write. A command that opened
    // these paths like plain files would therefore hang.
    ASSERT_EQ(
        call("composer_save_flow", {{"id", "small"}, {"definition", {{"name", "Small"}}}}).kind,
        platform::shell::ReplyKind::Json);
    // SetUp has put a regular file here, and a FIFO cannot be created at a path that is already
    // taken.
    fs::remove(home_ / "USER" / "providers.json");
    const testing::Fifo flow(home_ / "flows" / "x.json");
    const testing::Fifo canvas(home_ / "flows" / ".autosave" / "canvas.json");
    const testing::Fifo providers(home_ / "USER" / "providers.json");
    const testing::Fifo custom(home_ / "USER" / "custom-models.json");
    const std::vector<const testing::Fifo*> fifos = {&flow, &canvas, &providers, &custom};
    // Runs a command under a limit of five seconds. If it does not end in time, an empty answer
    // comes back and the checks that follow fail, so the test does not hang.
    auto answer = [&](const std::string& command, const json& body) {
        return testing::ends_within(std::chrono::seconds(5), command, fifos,
                                    [&] { return call(command, body); })
            .value_or(Answer{});
    };
    const std::string not_regular = " is not a regular file";

    const Answer got = answer("composer_get_flow", {{"id", "x"}});
    EXPECT_EQ(got.kind, platform::shell::ReplyKind::Error);
    // The message names the path, so the user can find what lies there in place of the flow.
    EXPECT_EQ(got.payload, flow.path().string() + not_regular);
    const Answer autosave = answer("composer_get_autosave", json::object());
    EXPECT_EQ(autosave.kind, platform::shell::ReplyKind::Error);
    // The autosave is not optional once something lies at its path: an error comes back here, not
    // the null of a missing file.
    EXPECT_EQ(autosave.payload, canvas.path().string() + not_regular);

    const Answer listed = answer("composer_list_flows", json::object());
    ASSERT_EQ(listed.kind, platform::shell::ReplyKind::Json) << listed.payload;
    std::map<std::string, json> by_id;
    for (const auto& e : listed.value()) by_id[e["id"]] = e;
    // The FIFO counts as a flow in the list because of its name, so two entries are expected and
    // not only the readable one.
    ASSERT_EQ(by_id.size(), 2u) << listed.payload;
    EXPECT_EQ(by_id["small"]["name"], "Small");
    EXPECT_EQ(by_id["x"]["valid"], false);
    EXPECT_EQ(by_id["x"]["error"], flow.path().string() + not_regular);

    const Answer sources = answer("composer_model_sources", json::object());
    ASSERT_EQ(sources.kind, platform::shell::ReplyKind::Json) << sources.payload;
    // Each of the two model files reports its own problem, so the first refusal does not keep the
    // second file from being looked at.
    EXPECT_EQ(sources.value()["providers"]["problem"], providers.path().string() + not_regular);
    EXPECT_EQ(sources.value()["customModels"]["problem"], custom.path().string() + not_regular);
}

// Takes a flow through its whole life on disk: nothing stored, saved, read, listed and deleted.
// The ids and documents that must be refused come in between, and the autosave follows at the end.
TEST_F(ComposerIpc, FlowFilesThroughTheHandler) {
    // With nothing stored yet, the list is empty and the autosave is null. Neither is an error.
    EXPECT_EQ(call("composer_list_flows", json::object()).payload, "[]");
    EXPECT_EQ(call("composer_get_autosave", json::object()).payload, "null");

    // The definition names another id on purpose, to show which of the two is kept.
    const Answer saved =
        call("composer_save_flow",
             {{"id", "my-flow_1"}, {"definition", {{"id", "other"}, {"name", "Mine"}}}});
    ASSERT_EQ(saved.kind, platform::shell::ReplyKind::Json) << saved.payload;
    const auto envelope = nlohmann::ordered_json::parse(saved.payload);
    std::vector<std::string> keys;
    for (const auto& [key, value] : envelope.items()) keys.push_back(key);
    // The page gets the envelope's fields in this order, with "error" there even for a valid flow.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "version", "updatedAt",
                                              "valid", "error"}));
    EXPECT_EQ(envelope["id"], "my-flow_1");
    EXPECT_EQ(envelope["name"], "Mine");

    const Answer got = call("composer_get_flow", {{"id", "my-flow_1"}});
    // The id was changed in the stored document too, not only in the envelope that the save
    // returned.
    EXPECT_EQ(got.value()["id"], "my-flow_1");
    EXPECT_EQ(call("composer_list_flows", json::object()).value().size(), 1u);
    EXPECT_TRUE(fs::exists(home_ / "flows" / "my-flow_1.json"));

    // One refused call with its exact message. Here the whole text is compared, not only its
    // start.
    struct Bad {
        std::string command;
        json body;
        std::string expected;
    };
    // The words "run" and "ws" are refused though their letters are allowed. An id of 65
    // characters is one too long. "arr" and the autosave's text have nothing wrong with their ids
    // and fail on the document, which must be an object. "never" is a valid id, so it gets as far
    // as the store and is reported as not found.
    const std::vector<Bad> bad = {
        {"composer_save_flow",
         {{"id", "run"}, {"definition", json::object()}},
         R"(invalid flow id "run")"},
        {"composer_save_flow",
         {{"id", "ws"}, {"definition", json::object()}},
         R"(invalid flow id "ws")"},
        {"composer_save_flow",
         {{"id", "Upper"}, {"definition", json::object()}},
         R"(invalid flow id "Upper")"},
        {"composer_save_flow",
         {{"id", ""}, {"definition", json::object()}},
         R"(invalid flow id "")"},
        {"composer_save_flow",
         {{"id", std::string(65, 'a')}, {"definition", json::object()}},
         "invalid flow id \"" + std::string(65, 'a') + "\""},
        {"composer_save_flow",
         {{"id", "arr"}, {"definition", json::array()}},
         "flow document must be a JSON object"},
        {"composer_get_flow", {{"id", "../x"}}, R"(invalid flow id "../x")"},
        {"composer_get_flow", {{"id", "a/b"}}, R"(invalid flow id "a/b")"},
        {"composer_delete_flow", {{"id", ".."}}, R"(invalid flow id "..")"},
        {"composer_get_flow", {{"id", "never"}}, R"(flow "never" not found)"},
        {"composer_autosave_flow", {{"definition", "text"}}, "flow document must be a JSON object"},
    };
    for (const auto& b : bad) {
        const Answer a = call(b.command, b.body);
        EXPECT_EQ(a.kind, platform::shell::ReplyKind::Error) << b.command;
        EXPECT_EQ(a.payload, b.expected) << b.command;
    }
    // The longest id that is accepted, 64 characters, next to the refused one of 65.
    EXPECT_EQ(
        call("composer_save_flow", {{"id", std::string(64, 'z')}, {"definition", json::object()}})
            .kind,
        platform::shell::ReplyKind::Json);

    // Deleting a flow that does not exist counts as done, so a repeated delete does no harm.
    EXPECT_EQ(call("composer_delete_flow", {{"id", "never"}}).payload, "null");
    EXPECT_EQ(call("composer_delete_flow", {{"id", "my-flow_1"}}).payload, "null");
    EXPECT_FALSE(fs::exists(home_ / "flows" / "my-flow_1.json"));

    EXPECT_EQ(
        call("composer_autosave_flow", {{"definition", {{"id", "x"}, {"nodes", json::array()}}}})
            .payload,
        "null");
    const json autosaved = call("composer_get_autosave", json::object()).value();
    // The autosave is stored under its fixed id, which replaces the "x" of the definition.
    EXPECT_EQ(autosaved["id"], "canvas");
    // The autosave has a folder of its own below the flows.
    EXPECT_TRUE(fs::exists(home_ / "flows" / ".autosave" / "canvas.json"));
    // Forgetting the conversation of a flow that has never run is not an error either.
    EXPECT_EQ(call("composer_new_conversation", {{"flowId", "never-ran"}}).payload, "null");
}

// Compares each entry of the palette with the tool registry, so a saved flow can name its tools by
// ids that do not depend on the shown name.
TEST_F(ComposerIpc, ComponentsCarryTheirStableToolIds) {
    const Answer answer = call("composer_list_components", json::object());
    ASSERT_EQ(answer.kind, platform::shell::ReplyKind::Json);
    size_t tools = 0;
    for (const auto& group : answer.value()) {
        for (const auto& entry : group["components"]) {
            // Other components must lack the key altogether. A null in its place would fail here.
            if (entry["nodeType"] != "tool") {
                EXPECT_FALSE(entry.contains("toolId")) << entry["name"];
                continue;
            }
            ++tools;
            const auto id = tools::id_for_name(entry["name"].get<std::string>());
            // A tool may be in the catalog without an id in the registry. Its entry then has no
            // "toolId" key.
            if (id) {
                EXPECT_EQ(entry["toolId"], std::string(*id)) << entry["name"];
            } else {
                EXPECT_FALSE(entry.contains("toolId")) << entry["name"];
            }
        }
    }
    // Without a single tool in the catalog the checks in the loop would pass unseen.
    EXPECT_GT(tools, 0u);
}

}  // namespace
}  // namespace kestrova::desktop
