// Relay runs and the cloud memory end to end: runs started through the program's invoke handler
// (the road the page's calls take), the cloud played by the scripted fake on loopback, tools
// run in a fixture project, the per-user folder in a temporary HOME.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "agent_tools/registry/tool_ids.h"
#include "core/upstream.h"
#include "desktop/commands.h"
#include "desktop/composer/composer.h"
#include "desktop/composer/test_support.h"
#include "platform/uuid.h"
#include "testing/fake_relay_cloud.h"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The three secrets differ, so a header check shows which token went to which door, and the search
// for leaks can name the one it found.
const std::string kRelayToken = "relay-TOKEN-0f0f0f";
const std::string kMemoryToken = "memory-TOKEN-1e1e1e";
const std::string kKey = "sk-PROVIDER-KEY-2d2d";

// Standard error into a file while it lives, readable as it grows: the memory's report lines
// come from the run task after the run has ended, so a test waits for them to appear.
class StderrCapture {
  public:
    // mkstemp writes the real name over the X's in `tmpl`, so the path is copied only afterwards.
    // The flush before dup2 sends anything still buffered to the old standard error instead of the
    // file.
    StderrCapture() {
        char tmpl[] = "/tmp/kestrova-stderr-XXXXXX";
        fd_ = mkstemp(tmpl);
        path_ = tmpl;
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        dup2(fd_, STDERR_FILENO);
    }
    // A fatal assertion returns from the test early; finish() here still gives standard error
    // back, and does nothing more if the test has already called it.
    ~StderrCapture() { finish(); }
    // Opens the file anew by its path on each call, so the read has its own offset and leaves the
    // writer's alone. After finish() the path is gone, so use the string finish() returned.
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // True once the text holds `line` (false after `timeout`).
    bool wait_for(const std::string& line, std::chrono::milliseconds timeout = 10s) const {
        // The deadline is checked only after a failed search, so the text is looked at once even
        // with a timeout of zero.
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (text().find(line) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Gives standard error back; the text captured so far.
    std::string finish() {
        // `saved_` doubles as the mark that capturing is still on: it turns to -1 here, and later
        // calls return the kept `last_`. The text must be read before unlink, because text() opens
        // the file by name.
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            close(fd_);
            saved_ = -1;
            last_ = text();
            unlink(path_.c_str());
        }
        return last_;
    }

  private:
    int fd_ = -1, saved_ = -1;
    std::string path_, last_;
};

// The `desktop::` is needed: inside this unnamed namespace the plain name finds this two-argument
// wrapper, which hides the three-argument function.
json chain_flow(const std::string& flow_id, std::vector<json> agents) {
    return desktop::chain_flow(flow_id, std::move(agents), "relay flow");
}

class ComposerRelay : public InvokeTest {
  protected:
    ComposerRelay() : InvokeTest("kestrova-composer-relay") {}

    void SetUp() override {
        // One fake cloud serves all the tests of this fixture, so each starts by resetting it; the
        // request counts below rely on that.
        cloud_.reset();
        // Checks that the program talks to the fake before anything runs. A fatal failure in SetUp
        // keeps the test body from running.
        ASSERT_EQ(core::api_base(), cloud_.base_url());
        fs::create_directories(root_ / ".kestrova" / "USER");
        // The flows name their models as "fake:..." after this entry's kind, and its address and
        // key come back in the turn's custom_model. The stream is a temporary, so the file is
        // written and closed by the end of the statement, before a run can read it.
        std::ofstream(root_ / ".kestrova" / "USER" / "providers.json")
            << json::array(
                   {json{
                       {"kind", "fake"}, {"base_url", "http://model.test/v1"}, {"api_key", kKey}}})
                   .dump();
    }

    std::vector<json> finished(uint64_t channel) { return messages_at_end(channel); }

    testing::FakeRelayCloud& cloud_ = testing::FakeRelayCloud::shared();
};

// Each event must hold a string under "type"; the events are const here, so a missing key isn't
// added by the lookup.
Strings types_of(const std::vector<json>& events) {
    Strings out;
    for (const auto& e : events) out.push_back(e["type"]);
    return out;
}

TEST_F(ComposerRelay, ARelayRunWithToolsAndAWornMemoryEndToEnd) {
    // One script for each agent's turn, in flow order. The first stream pauses after tool_start
    // until the result for c1 has come in, so "It says blue." follows the tool's work within the
    // same stream.
    cloud_.script_runs({
        testing::RunScript::stream(
            {testing::delta("Reading."),
             testing::CloudStep::event(testing::event_json(
                 "tool_start",
                 {{"tool_id", "c1"}, {"name", "read_file"}, {"input", {{"path", "notes.txt"}}}})),
             testing::CloudStep::await_tool_result("c1"),
             testing::CloudStep::event(
                 testing::event_json("usage", {{"input_tokens", 7}, {"output_tokens", 2}})),
             testing::delta("It says blue."), testing::complete()}),
        testing::RunScript::stream({testing::delta("BLUE"), testing::complete()}),
    });
    // The block carries its own blank line at the end, so placing it before "Shout." gives "You
    // like capitals.\n\nShout.". The recalled id m1 has to come back in the sleep request.
    cloud_.answer_memory("shouter memory", "dress",
                         {testing::ScriptedResponse::json(
                             200, R"({"block":"You like capitals.\n\n","recalled":["m1"]})")});
    // These two counts are what the report line shows: created 1 becomes "1 carved" and updated 0
    // becomes "0 updated".
    cloud_.answer_memory("shouter memory", "sleep/run",
                         {testing::ScriptedResponse::json(
                             200, R"({"agent_name":"shouter memory","created":1,"updated":0})")});
    const std::string read_file_id(*tools::id_for_name("read_file"));
    // Only the second agent wears a memory and only the first has a tool, so whatever turns up on
    // the wrong turn shows at once.
    json flow = chain_flow("relayed", {agent_node("a", "Reader",
                                                  {{"model", "fake:model-a"},
                                                   {"systemPrompt", "Read."},
                                                   {"tools", json::array({read_file_id})}}),
                                       agent_node("b", "Shouter",
                                                  {{"model", "fake:model-b"},
                                                   {"systemPrompt", "Shout."},
                                                   {"memoryAgent", "shouter memory"}})});
    const json sleep_model{{"base_url", "http://small.test"}, {"model_id", "tiny"}};
    // Capturing starts before the run, so no line of it is missed.
    StderrCapture capture;
    auto [channel, answer] = start({
        {"definition", flow},
        {"input", "what colour?"},
        // The command's own project is not the relay's: only the one in "relay" is used.
        {"workspaceRoot", (root_ / "not-a-project").string()},
        {"relay", {{"token", kRelayToken}, {"workspaceRoot", project_.string()}}},
        {"memory",
         {{"token", kMemoryToken},
          {"sleepModel", sleep_model},
          {"projectPath", project_.string()}}},
    });
    // Only an accepted start has a channel worth draining. The outcome is kept in a bool and
    // asserted after capture.finish(), once standard error is back in place.
    const bool started = answer.kind == platform::shell::ReplyKind::Json;
    const auto events = started ? finished(channel) : std::vector<json>{};
    wait_runs_gone();
    // The escapes are the UTF-8 bytes of a middle dot. A hex escape runs on through any hex digits
    // after it, so the space that follows is what ends it.
    const std::string slept_line =
        "[composer] memory: shouter memory \xC2\xB7 1 carved \xC2\xB7 0 updated\n";
    const bool reported = capture.wait_for(slept_line);
    const std::string log = capture.finish();
    ASSERT_TRUE(started) << answer.payload;
    EXPECT_TRUE(reported) << log;

    // The exact text can be compared because nlohmann::json keeps object keys sorted: "lane"
    // before "type", and "output", "status", "type" in the result.
    EXPECT_EQ(events.front().dump(), R"({"lane":"relay","type":"RunLane"})");
    EXPECT_EQ(events.back().dump(), R"({"output":"BLUE","status":"Completed","type":"RunResult"})");
    // The first step shows two model calls though the cloud served it with one stream: the tool
    // result splits the stream, closing one call and opening the next. Indexes 3 and 15, used
    // below, are the two AgentInit events.
    const Strings expected = {
        "RunLane",          "PipelineStart",     "PipelineStepStart", "AgentInit",
        "BeforeLlmCall",    "LlmDelta",          "BeforeToolCall",    "AfterToolCall",
        "AfterLlmCall",     "BeforeLlmCall",     "LlmDelta",          "AfterLlmCall",
        "AgentCompleted",   "PipelineStepDone",  "PipelineStepStart", "AgentInit",
        "BeforeLlmCall",    "LlmDelta",          "AfterLlmCall",      "AgentCompleted",
        "PipelineStepDone", "PipelineCompleted", "RunResult"};
    EXPECT_EQ(types_of(events), expected) << json(events).dump(1);
    // The event keeps the flow's full model string as the provider, while model_id drops the
    // "fake:" prefix.
    EXPECT_EQ(events[3]["provider"], "fake:model-a");
    EXPECT_EQ(events[3]["model_id"], "model-a");
    // The first agent's two deltas, "Reading." and "It says blue.", are joined with nothing
    // between them and become the second agent's input. The page sees the plain prompt here; the
    // memory block shows only in the cloud's request.
    EXPECT_EQ(events[15]["input"], "Reading.It says blue.");
    EXPECT_EQ(events[15]["system_prompt"], "Shout.");

    // The cloud heard the right turns, with the user's endpoint and only the declared tool.
    const auto runs = cloud_.requests_to(testing::FakeRelayCloud::kRunStream);
    ASSERT_EQ(runs.size(), 2u);
    const json first = json::parse(runs[0].body), second = json::parse(runs[1].body);
    EXPECT_EQ(runs[0].header("Authorization"), "Bearer " + kRelayToken);
    // The entry from providers.json without its kind, plus the bare model id. The extra
    // parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(
        first["custom_model"],
        (json{{"api_key", kKey}, {"base_url", "http://model.test/v1"}, {"model_id", "model-a"}}));
    // The task id is "composer:" followed by the flow node's id.
    EXPECT_EQ(first["task_id"], "composer:a");
    ASSERT_EQ(first["tools"].size(), 1u);
    EXPECT_EQ(first["tools"][0]["name"], "read_file");
    EXPECT_EQ(second["custom_model"]["model_id"], "model-b");
    // An agent without tools sends an empty array, and doesn't inherit the tool of the step before
    // it.
    EXPECT_EQ(second["tools"], json::array());
    EXPECT_EQ(second["system_prompt"], "You like capitals.\n\nShout.");
    // The tool was asked for the relative path notes.txt, so finding the text shows that it was
    // read from the relay's project.
    const auto results = cloud_.tool_results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["is_error"], false);
    EXPECT_NE(results[0]["output"].get<std::string>().find("the notes say: blue"),
              std::string::npos);

    // The memory was put on before the shouter ran and slept after the run.
    const auto dress = cloud_.requests_to("/api/v1/memory/agents/shouter memory/dress");
    // Requests are looked up by their decoded path; `target` is the raw form, where the space in
    // the agent's name must be sent as %20.
    ASSERT_EQ(dress.size(), 1u);
    EXPECT_EQ(dress[0].target, "/api/v1/memory/agents/shouter%20memory/dress");
    EXPECT_EQ(dress[0].header("Authorization"), "Bearer " + kMemoryToken);
    // The memory is asked with the input of the step that wears it, here the first agent's answer,
    // not the user's question.
    EXPECT_EQ(dress[0].body, R"({"query":"Reading.It says blue."})");
    const auto slept = cloud_.requests_to("/api/v1/memory/agents/shouter memory/sleep/run");
    ASSERT_EQ(slept.size(), 1u);
    const json sleep = json::parse(slept[0].body);
    EXPECT_EQ(sleep["custom_model"], sleep_model);
    EXPECT_EQ(sleep["project_path"], project_.string());
    EXPECT_EQ(sleep["recalled"], json::array({"m1"}));
    // A single entry: the first agent wears no memory, so its turn and its tool call aren't handed
    // over.
    EXPECT_EQ(sleep["calls"], json::array({{{"answer", "BLUE"},
                                            {"prompt", "Reading.It says blue."},
                                            {"tool_trace", json::array()}}}));
    // The id is new for each run, so only its form can be checked.
    EXPECT_TRUE(platform::uuid::is_v4(sleep["run_id"].get<std::string>()));
    // Equality, not a search: the run may write nothing else to standard error.
    EXPECT_EQ(log, slept_line);

    // No token and no key in any event or log line.
    for (const std::string& secret : {kRelayToken, kMemoryToken, kKey}) {
        EXPECT_EQ(json(events).dump().find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

TEST_F(ComposerRelay, TheMemoryHandOffAfterTheRun) {
    struct Case {
        std::string name;
        json agent_config;
        json memory;
        testing::ScriptedResponse dress;
        std::string expected_log;  // empty: nothing at all
        // Counts dress and sleep requests together, so 1 means the memory was put on but never
        // sent to sleep.
        size_t memory_requests;
    };
    const std::string not_slept =
        "[composer] memory: not slept \xE2\x80\x94 no background model is set\n";
    const auto block = testing::ScriptedResponse::json(200, R"({"block":""})");
    // Sleeping needs both a recorded call and a background model. The first case lacks the model
    // and gets a report line; the other two have a model but no call, and stay silent.
    const std::vector<Case> cases = {
        {"calls but no sleep model",
         {{"model", "fake:m"}, {"memoryAgent", "helper"}},
         {{"token", kMemoryToken}, {"sleepModel", nullptr}},
         block,
         not_slept,
         1},
        {"no agent wears a memory",
         {{"model", "fake:m"}},
         {{"token", kMemoryToken}, {"sleepModel", {{"m", 1}}}},
         block,
         "",
         0},
        {"the dress fails, so nothing was recorded",
         {{"model", "fake:m"}, {"memoryAgent", "helper"}},
         json::array({kMemoryToken, {{"m", 1}}, nullptr}),
         testing::ScriptedResponse::json(503, R"({"detail":"asleep"})"),
         "",
         1},
    };
    for (const auto& c : cases) {
        // Each case counts its requests from zero, so the shared cloud is reset inside the loop
        // too.
        cloud_.reset();
        cloud_.script_run(testing::RunScript::stream({testing::delta("hi"), testing::complete()}));
        // The dress answer is set up even for the case where no agent wears a memory, so its count
        // of 0 means the program never asked.
        cloud_.answer_memory("helper", "dress", {c.dress});
        StderrCapture capture;
        // Here the relay settings are an array, not an object as in the other tests; the start
        // must accept both forms.
        auto [channel, answer] =
            start({{"definition", chain_flow("m", {agent_node("a", "A", c.agent_config)})},
                   {"input", "go"},
                   {"relay", json::array({kRelayToken, nullptr})},
                   {"memory", c.memory}});
        const bool started = answer.kind == platform::shell::ReplyKind::Json;
        const auto events = started ? finished(channel) : std::vector<json>{};
        wait_runs_gone();
        // The hand-off runs just after the run leaves the table: wait for its line, or a moment
        // when none is due.
        if (!c.expected_log.empty()) {
            EXPECT_TRUE(capture.wait_for(c.expected_log)) << c.name;
        } else {
            std::this_thread::sleep_for(100ms);
        }
        const std::string log = capture.finish();
        ASSERT_TRUE(started) << c.name << ": " << answer.payload;
        // wait_for only looks for the line somewhere in the text; this comparison also rejects
        // anything printed beside it.
        EXPECT_EQ(log, c.expected_log) << c.name;
        size_t memory_requests = 0;
        for (const auto& r : cloud_.requests())
            if (r.path.starts_with("/api/v1/memory/")) ++memory_requests;
        EXPECT_EQ(memory_requests, c.memory_requests) << c.name;
        // The branch is picked by the start of the case's name, so renaming that case means
        // changing this line as well.
        if (c.name.starts_with("the dress fails")) {
            // The agent cannot put its memory on, so its step fails and ends the run.
            EXPECT_EQ(events.back()["status"], "Failed") << json(events).dump(1);
            EXPECT_NE(events.back()["output"].get<std::string>().find(
                          "memory door refused (HTTP 503): asleep"),
                      std::string::npos)
                << events.back().dump();
        } else {
            EXPECT_EQ(events.back()["type"], "RunResult") << c.name;
        }
    }
}

TEST_F(ComposerRelay, AStopWhileTheCloudIsSilentEndsTheRun) {
    // After one delta the stream stays open and says nothing, so the run is caught in the middle
    // of a turn.
    cloud_.script_run(
        testing::RunScript::stream({testing::delta("thinking"), testing::CloudStep::silence(30s)}));
    // The token is empty but the relay settings are present, and that is enough for the run to go
    // to the cloud.
    auto [channel, answer] =
        start({{"definition", chain_flow("s", {agent_node("a", "A", {{"model", "fake:m"}})})},
               {"input", "go"},
               {"relay", {{"token", ""}}}});
    ASSERT_EQ(answer.kind, platform::shell::ReplyKind::Json) << answer.payload;
    // The reply is a JSON string, so parsing it strips the quotes and leaves the id that the stop
    // command takes.
    const std::string run_id = json::parse(answer.payload);
    // Stopping only after the delta has arrived makes sure the turn is already streaming, not
    // still starting.
    ASSERT_TRUE(page_->wait_for(channel, [](const json& m) { return m["type"] == "LlmDelta"; }));
    const auto asked = std::chrono::steady_clock::now();
    const Answer stopped = call("composer_stop_flow_run", {{"runId", run_id}});
    EXPECT_EQ(stopped.kind, platform::shell::ReplyKind::Json);
    const auto events = finished(channel);
    // Ended by the stop, not by the cloud's 30 s of silence.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    // A stopped run ends with RunError, unlike a failed step, which ends the run with a RunResult
    // whose status is "Failed".
    EXPECT_EQ(events.back()["type"], "RunError") << json(events).dump(1);
    EXPECT_EQ(events.back()["error"], "Flow cancelled");
    for (const auto& e : events) EXPECT_NE(e["type"], "AgentError");
    // An empty token is passed on as it is (the server trims the header's trailing blank).
    EXPECT_EQ(cloud_.requests_to(testing::FakeRelayCloud::kRunStream).at(0).header("Authorization"),
              "Bearer");
    // The next test resets the same cloud, so this run has to be gone first.
    wait_runs_gone();
}

TEST_F(ComposerRelay, RelayTurnFailuresReachThePage) {
    // This refusal is meant for the second run below: the first fails before it sends any request,
    // so the script is still waiting.
    cloud_.script_run(testing::RunScript::refuse(402, R"({"detail":"out of credit"})"));
    auto [channel, answer] = start(
        {{"definition", chain_flow("f", {agent_node("a", "A",
                                                    {{"model", "fake:m"},
                                                     {"tools", json::array({"read_file"})}})})},
         {"input", "go"},
         {"relay", {{"token", kRelayToken}}}});
    ASSERT_EQ(answer.kind, platform::shell::ReplyKind::Json) << answer.payload;
    const auto events = finished(channel);
    // Tools but no project for the relay: the turn fails before the stream opens, after its
    // AgentInit and with no AgentError of its own; the failed step ends the run.
    Strings types = types_of(events);
    EXPECT_EQ(std::count(types.begin(), types.end(), "AgentError"), 0) << json(events).dump(1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "AgentInit"), 1);
    EXPECT_EQ(events.back(),
              (json{{"type", "RunResult"},
                    {"status", "Failed"},
                    {"output", "agent declares tools but the relay run has no workspace root"}}));
    // Shows that the missing project was noticed before anything was sent to the cloud.
    EXPECT_TRUE(cloud_.requests().empty());

    // Without tools no project is needed, so this run gets as far as the cloud and meets the 402.
    auto [channel2, answer2] =
        start({{"definition", chain_flow("f", {agent_node("a", "A", {{"model", "fake:m"}})})},
               {"input", "go"},
               {"relay", {{"token", kRelayToken}}}});
    ASSERT_EQ(answer2.kind, platform::shell::ReplyKind::Json) << answer2.payload;
    const auto events2 = finished(channel2);
    const std::string refused = "server stream door failed (HTTP 402): out of credit";
    types = types_of(events2);
    // `types` runs parallel to `events2`, so the position found in one is the index into the
    // other.
    const auto error_event = std::find(types.begin(), types.end(), "AgentError");
    ASSERT_NE(error_event, types.end()) << json(events2).dump(1);
    EXPECT_EQ(events2[error_event - types.begin()]["error"], refused);
    // The refusal reaches the page twice with the same text: in the agent's own AgentError and as
    // the output of the failed run.
    EXPECT_EQ(events2.back(),
              (json{{"type", "RunResult"}, {"status", "Failed"}, {"output", refused}}));
    wait_runs_gone();
}

}  // namespace
}  // namespace kestrova::desktop
