// The turn driver against the scripted fake cloud on loopback.
#include "relay/driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/upstream.h"
#include "testing/fake_relay_cloud.h"

namespace kestrova::relay {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Has a form that is easy to search for, as tests look for it in failure texts and tool lines.
const std::string kToken = "relay-TOKEN-9f8e7d";

// Every narration as one line of text.
class Log : public TurnNarrator {
  public:
    void leg_started(std::uint32_t index) override { add(fmt::format("leg {}", index)); }
    void delta(std::string_view type, std::string_view content) override {
        // Texts over 40 characters are shortened, which keeps a failed comparison readable when a
        // test sends megabytes.
        add(fmt::format("delta {} {}", type, content.size() > 40 ? "<long>" : content));
    }
    void leg_finished(const LegSummary& leg) override {
        // A missing total is written as "-", which sets it apart from a reported 0.
        add(fmt::format("end {} text={} reasoning={} in={} out={} total={} tools={}", leg.index,
                        leg.text.size() > 40 ? "<long>" : leg.text, leg.reasoning, leg.input_tokens,
                        leg.output_tokens,
                        leg.total_tokens ? std::to_string(*leg.total_tokens) : "-",
                        leg.tool_count));
        // The legs are also kept whole, for fields such as the tool count that tests check by
        // themselves.
        legs.push_back(leg);
    }
    void tool_started(std::string_view id, std::string_view name, std::string_view input) override {
        add(fmt::format("tool {} {} {}", id, name, input));
    }
    // The duration is left out of the line because it differs from run to run.
    void tool_finished(std::string_view id, std::string_view name, std::string_view output,
                       bool is_error, std::uint64_t) override {
        add(fmt::format("done {} {} {} {}", id, name, is_error ? "error" : "ok", output));
    }
    // Returns a copy made under the lock, since a test's stopper thread polls the log while the
    // turn is still writing to it.
    Strings lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // For tests that drive several turns with one log; the lines and the legs must go together.
    void clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
        legs.clear();
    }
    std::vector<LegSummary> legs;

  private:
    void add(std::string line) {
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(line));
    }
    std::mutex mu_;
    Strings lines_;
};

// Tools by name; an unknown name fails the way the workspace executor does.
class Tools : public LocalTools {
  public:
    // Filled in by each test. An empty table is not the same as no tools: the driver then calls
    // `execute` and gets the "Not found" error.
    std::map<std::string, std::function<std::expected<Json, std::string>(const Json&)>> table;
    [[nodiscard]] std::expected<Json, std::string> execute(std::string_view name,
                                                           Json input) const override {
        // The map's order compares strings only, so the view is copied into one for the lookup.
        auto it = table.find(std::string(name));
        if (it == table.end())
            return std::unexpected(fmt::format("Not found: Unknown tool: {}", name));
        return it->second(input);
    }
};

// Lets a test leave out the stream type, which is "message" for most deltas here.
testing::CloudStep delta(const std::string& text, const std::string& type = "message") {
    return testing::delta(text, type);
}

// Drives whole turns over HTTP against one fake cloud that the tests share, with a fresh log and
// request for each test.
class RelayDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        // The cloud outlives each test, so scripts and recorded requests of the one before must go
        // first.
        cloud_.reset();
        // Makes sure that the driver's requests will reach the fake. A fatal failure in `SetUp`
        // keeps the test body from running, so nothing is sent elsewhere.
        ASSERT_EQ(core::api_base(), cloud_.base_url());
    }

    // The defaults give a turn with no stop, no tools and no overall limit, which leaves only the
    // ten-minute idle limit.
    [[nodiscard]] std::expected<TurnOutcome, TurnFailure> drive(
        const TurnStop& stop = {}, const LocalTools* tools = nullptr,
        std::optional<std::chrono::milliseconds> limit = std::nullopt,
        const std::string& token = kToken) {
        return drive_turn(token, request_, tools, limit, log_, stop);
    }

    testing::FakeRelayCloud& cloud_ = testing::FakeRelayCloud::shared();
    // The driver passes this on without reading it, so its content only matters where a test
    // compares the body that was sent.
    Json request_ = Json{{"messages", Json::array({{{"content", "hi"}, {"role", "user"}}})},
                         {"provider", "openai_compatible"},
                         {"run_id", "r1"},
                         {"task_id", "composer:a"},
                         {"tools", Json::array()}};
    Log log_;
};

// Follows one plain turn from end to end: two deltas and a usage fill leg 0, and `run_complete`
// closes it. The totals of the turn and of the leg agree because there is only one usage.
TEST_F(RelayDriver, AStreamOfDeltasAndUsageMakesOneLeg) {
    cloud_.script_run(testing::RunScript::stream(
        {delta("Hel"), delta("lo"),
         testing::CloudStep::event(testing::event_json("usage", {{"model", "m1"},
                                                                 {"input_tokens", 10},
                                                                 {"output_tokens", 5},
                                                                 {"total_tokens", 15},
                                                                 {"cache_read_input_tokens", 3},
                                                                 {"total_cost_usd", 0.5}})),
         testing::complete()}));
    auto out = drive();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->text, "Hello");
    EXPECT_EQ(out->model, "m1");
    EXPECT_EQ(out->input_tokens, 10);
    EXPECT_EQ(out->output_tokens, 5);
    EXPECT_EQ(out->cache_read_tokens, 3);
    // An exact comparison works here because 0.5 has an exact binary form and is added once to 0.
    EXPECT_EQ(out->cost_usd, 0.5);
    EXPECT_EQ(out->usage_events, 1u);
    EXPECT_EQ(out->cost_events, 1u);
    EXPECT_EQ(log_.lines(), (Strings{"leg 0", "delta message Hel", "delta message lo",
                                     "end 0 text=Hello reasoning= in=10 out=5 total=15 tools=0"}));

    // One turn opens the stream with one request, and its body is the caller's JSON, unchanged.
    const auto sent = cloud_.requests_to(testing::FakeRelayCloud::kRunStream);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].body, request_.dump());
}

// Leg 0 has its usage first and no text. The reasoning delta then closes it and opens leg 1, which
// ends at the third usage, not at the second. That third usage opens leg 2, and `run_complete`
// closes it.
TEST_F(RelayDriver, LegsEndLazilyAtTheNextDeltaOrUsage) {
    cloud_.script_run(testing::RunScript::stream(
        {testing::usage(1, 2), delta("thinking", "reasoning"), delta("x", "code"),
         testing::usage(3, 4), testing::usage(5, 6), testing::complete()}));
    auto out = drive();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->text, "");  // neither reasoning nor other stream types make the answer
    // The turn adds up 1, 3 and 5, while each leg in the log shows its own count.
    EXPECT_EQ(out->input_tokens, 9);
    EXPECT_EQ(out->usage_events, 3u);
    // None of these usages names a cost, so the cost count stays at 0 beside three usages.
    EXPECT_EQ(out->cost_events, 0u);
    EXPECT_EQ(log_.lines(),
              (Strings{"leg 0", "end 0 text= reasoning= in=1 out=2 total=- tools=0", "leg 1",
                       "delta reasoning thinking", "delta code x",
                       "end 1 text=x reasoning=thinking in=3 out=4 total=- tools=0", "leg 2",
                       "end 2 text= reasoning= in=5 out=6 total=- tools=0"}));
}

// Mixes good deltas with near misses: no blank after "data:", text that is not JSON, JSON that is
// not an object, missing or wrongly typed fields and an unknown event word. A wrongly typed
// `stream_type` falls back to "message", but wrongly typed content drops the delta.
TEST_F(RelayDriver, LinesThatAreNotEventsAreSkipped) {
    const std::string big(1 << 20, 'z');  // a 1 MiB line, far beyond one read buffer
    cloud_.script_run(testing::RunScript::stream({
        testing::CloudStep::raw(": comment\n\nevent: delta\n"),
        testing::CloudStep::raw("data:{\"event\":\"delta\",\"content\":\"no blank\"}\n"),
        testing::CloudStep::raw("data: not json\ndata: 5\ndata: [DONE]\n"),
        testing::CloudStep::event(
            testing::event_json("delta", {{"stream_type", 7}, {"content", "a"}})),
        testing::CloudStep::event(testing::event_json("delta", {{"content", 3}})),
        testing::CloudStep::event(testing::event_json("delta")),
        testing::CloudStep::event(testing::event_json("surprise", {{"content", "x"}})),
        testing::CloudStep::event(Json{{"content", "no event"}}),
        testing::CloudStep::raw("data: {\"event\":\"del"),  // one line in two pieces
        testing::CloudStep::raw("ta\",\"content\":\"b\"}\r\n"),
        testing::CloudStep::event(testing::event_json("delta", {{"content", big}})),
        testing::CloudStep::event(
            testing::event_json("tool_result", {{"tool_id", "t9"}, {"output", "x"}})),
        testing::CloudStep::event(
            testing::event_json("tool_result", {{"tool_id", "t9"}, {"ran_on", "server"}})),
        testing::CloudStep::raw(
            "data: {\"event\":\"run_complete\"}"),  // the last line needs no line feed
    }));
    auto out = drive();
    ASSERT_TRUE(out) << out.error().message;
    // Just three deltas count: "a", then "b", which was put together from two pieces, then the 1
    // MiB text. A piece boundary lost or read twice would show here.
    EXPECT_EQ(out->text, "ab" + big);
    EXPECT_EQ(log_.lines(),
              (Strings{"leg 0", "delta message a", "delta message b", "delta message <long>",
                       "end 0 text=<long> reasoning= in=0 out=0 total=- tools=0"}));
    // Neither result for "t9" leads to a post: the first is not marked as run on the server, and
    // the second has no start to match.
    EXPECT_TRUE(cloud_.tool_results().empty());
}

// Each case gives a script, the failure it must end in and the narration expected up to that
// point.
TEST_F(RelayDriver, FailuresOfTheStream) {
    struct Case {
        std::string name;
        testing::RunScript script;
        TurnFailure::Kind kind;
        std::string message;
        Strings narration;
    };
    // The cases that get a good answer narrate "leg 0" but no "end 0", since a failure does not
    // close the open leg. That holds even for the first case, where the usage has already arrived.
    // The refused cases narrate nothing, because their leg never began.
    std::vector<Case> cases = {
        {"ends after a usage without run_complete",
         testing::RunScript::stream({delta("a"), testing::usage(1, 1)}),
         TurnFailure::Kind::Failed,
         "stream ended without run_complete",
         {"leg 0", "delta message a"}},
        {"dropped mid-stream",
         [] {
             // Ends the connection without a proper close, so the transfer itself reports an
             // error. In the case above, the stream closes in good order and the driver finds that
             // `run_complete` is missing.
             auto s = testing::RunScript::stream({delta("a")});
             s.close_abruptly = true;
             return s;
         }(),
         TurnFailure::Kind::Failed,
         "stream read failed: ",
         {"leg 0", "delta message a"}},
        {"failure event beats its event word",
         testing::RunScript::stream({testing::CloudStep::event(
             {{"type", "Error"}, {"event", "delta"}, {"content", "x"}, {"message", "boom"}})}),
         TurnFailure::Kind::Failed,
         "server run failed: boom",
         {"leg 0"}},
        {"failure event without a message",
         testing::RunScript::stream(
             {testing::CloudStep::event({{"type", "Error"}, {"message", 5}})}),
         TurnFailure::Kind::Failed,
         "server run failed: unknown",
         {"leg 0"}},
        {"line that is not UTF-8",
         testing::RunScript::stream(
             {testing::CloudStep::raw("data: {\"event\":\"delta\",\"content\":\"\xFF\"}\n"),
              testing::complete()}),
         TurnFailure::Kind::Failed,
         "stream read failed: stream did not contain valid UTF-8",
         {"leg 0"}},
        {"refused with an error member",
         testing::RunScript::refuse(401, R"({"error":"bad token"})"),
         TurnFailure::Kind::Failed,
         "server stream door failed (HTTP 401): bad token",
         {}},
        {"refused with a detail object",
         testing::RunScript::refuse(500, R"({"detail":{"x":1}})"),
         TurnFailure::Kind::Failed,
         R"(server stream door failed (HTTP 500): {"x":1})",
         {}},
        {"refused with a page",
         testing::RunScript::refuse(502, "<html>Bad gateway</html>", "text/html"),
         TurnFailure::Kind::Failed,
         "server stream door failed (HTTP 502): <html>Bad gateway</html>",
         {}},
        {"refused with an empty body",
         testing::RunScript::refuse(503, ""),
         TurnFailure::Kind::Failed,
         "server stream door failed (HTTP 503): ",
         {}},
    };
    for (auto& c : cases) {
        // The cases share one test and so one `SetUp`, which makes it necessary to reset the cloud
        // and the log for each.
        cloud_.reset();
        cloud_.script_run(c.script);
        log_.clear();
        auto out = drive();
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error().kind, c.kind) << c.name;
        // Only the start is compared, because a dropped connection adds an error text of the HTTP
        // layer that the test does not fix.
        EXPECT_TRUE(out.error().message.starts_with(c.message))
            << c.name << ": " << out.error().message;
        EXPECT_EQ(log_.lines(), c.narration) << c.name;
        // Failure texts may be shown or logged, so none may contain the bearer token.
        EXPECT_EQ(out.error().message.find(kToken), std::string::npos) << c.name;
    }
}

TEST_F(RelayDriver, ARequestThatCannotBeSentIsUnreachable) {
    // A token that would start a header of its own never leaves the program, and the failure
    // does not repeat it.
    auto out = drive({}, nullptr, std::nullopt, "abc\r\nX-Injected: 1");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, TurnFailure::Kind::Failed);
    // No status ever came, so the driver words this as unreachable although the request was
    // refused on this side.
    EXPECT_EQ(out.error().message, "server stream door unreachable: invalid request header");
    EXPECT_TRUE(cloud_.requests().empty());
}

// Covers both clocks: the overall limit, which the HTTP request carries, and the idle limit, which
// the driver's own loop keeps. In the silent cases the cloud holds back for 5 s, far beyond the
// 200 or 300 ms limits, so that the answer cannot win the race.
TEST_F(RelayDriver, TimeLimitsAndTheIdleStream) {
    {
        SCOPED_TRACE("the overall limit runs out before the answer");
        auto script = testing::RunScript::stream({testing::complete()});
        script.delay = 5s;
        cloud_.script_run(script);
        auto out = drive({}, nullptr, 200ms);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, TurnFailure::Kind::TimedOut);
        // Nothing had been read, so the partial outcome is empty.
        EXPECT_EQ(out.error().partial.text, "");
    }
    {
        SCOPED_TRACE("the overall limit runs out while the stream is read");
        cloud_.reset();
        cloud_.script_run(
            testing::RunScript::stream({delta("part"), testing::CloudStep::silence(5s)}));
        auto out = drive({}, nullptr, 300ms);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, TurnFailure::Kind::TimedOut);
        // What arrived before the limit comes back with the failure, so the caller can still use
        // it.
        EXPECT_EQ(out.error().partial.text, "part");
    }
    {
        SCOPED_TRACE("no byte for the idle limit");
        cloud_.reset();
        cloud_.script_run(
            testing::RunScript::stream({delta("so far"), testing::CloudStep::silence(5s)}));
        TurnStop stop;
        // No overall limit is given here, so only the driver's idle clock can end this turn.
        stop.idle_limit = 200ms;
        auto out = drive(stop);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, TurnFailure::Kind::TimedOut);
        EXPECT_EQ(out.error().partial.text, "so far");
    }
    {
        // The idle clock runs from the start of the turn, not from the first byte, so a cloud that
        // accepts the request and says nothing is also given up.
        SCOPED_TRACE("no answer at all for the idle limit");
        cloud_.reset();
        auto script = testing::RunScript::stream({testing::complete()});
        script.delay = 5s;
        cloud_.script_run(script);
        TurnStop stop;
        stop.idle_limit = 200ms;
        auto out = drive(stop);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, TurnFailure::Kind::TimedOut);
        EXPECT_EQ(out.error().partial.text, "");
    }
    {
        SCOPED_TRACE("pieces that keep coming are not idle");
        cloud_.reset();
        std::vector<testing::CloudStep> steps;
        // Eight pauses of 60 ms make 480 ms, nearly twice the idle limit, yet each gap is well
        // below 250 ms. The pieces are comment lines that produce no event, which shows that bytes
        // alone restart the clock.
        for (int i = 0; i < 8; ++i) {
            steps.push_back(testing::CloudStep::pause(60ms));
            steps.push_back(testing::CloudStep::raw(": ping\n"));
        }
        steps.push_back(testing::complete());
        cloud_.script_run(testing::RunScript::stream(steps));
        TurnStop stop;
        stop.idle_limit = 250ms;
        auto out = drive(stop);
        EXPECT_TRUE(out) << out.error().message;
    }
}

// The line has no line feed until after the cap, so the driver must give up on the unfinished part
// and not wait for its end.
TEST_F(RelayDriver, ALineBeyondTheCapEndsTheTurn) {
    std::vector<testing::CloudStep> steps{
        testing::CloudStep::raw("data: {\"event\":\"delta\",\"content\":\"")};
    const std::string mib(1 << 20, 'q');
    // Counts from 0 to 64 inclusive, which makes 65 pieces of 1 MiB, one more than the cap of 64
    // MiB.
    for (std::size_t i = 0; i <= kMaxLineBytes >> 20; ++i)
        steps.push_back(testing::CloudStep::raw(mib));
    steps.push_back(testing::CloudStep::raw("\"}\n"));
    steps.push_back(testing::complete());
    cloud_.script_run(testing::RunScript::stream(std::move(steps)));
    auto out = drive();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "stream read failed: a line is longer than 64 MiB");
}

// Four calls cover the kinds of result: a string, an object, a tool's own error and an unknown
// tool. The script waits for each result before it goes on, so a driver that read ahead before
// posting would get stuck.
TEST_F(RelayDriver, DesktopToolCallsRunAndArePostedBeforeTheNextLine) {
    Tools tools;
    tools.table["read_file"] = [](const Json& in) -> std::expected<Json, std::string> {
        return Json("contents of " + in.value("path", std::string()));
    };
    // Returns an object, which must reach the cloud as JSON text inside the "output" string.
    tools.table["stat"] = [](const Json&) -> std::expected<Json, std::string> {
        return Json{{"size", 3}, {"kind", "file"}};
    };
    tools.table["boom"] = [](const Json&) -> std::expected<Json, std::string> {
        return std::unexpected(std::string("Invalid argument: bad path"));
    };
    // Long enough to be shortened in the tool lines, while the narrator must still get all of it.
    const Json long_input{{"text", std::string(200, 'x')}};
    cloud_.script_run(testing::RunScript::stream({
        delta("Let me look."),
        testing::tool_start("t1", "read_file", {{"path", "a.txt"}}),
        testing::CloudStep::await_tool_result("t1"),
        testing::tool_start("t2", "stat", long_input),
        testing::CloudStep::await_tool_result("t2"),
        testing::tool_start("t3", "boom", nullptr),
        testing::CloudStep::await_tool_result("t3"),
        testing::tool_start("t4", "nope", Json::object()),
        testing::CloudStep::await_tool_result("t4"),
        testing::usage(4, 4),
        delta("Done."),
        testing::complete(),
    }));
    auto out = drive({}, &tools);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->text, "Let me look.Done.");

    const auto posted = cloud_.requests_to(testing::FakeRelayCloud::kToolResult);
    // One post for each call, in stream order. Errors are posted like successes and differ only in
    // `is_error` and the text.
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[0].body, R"({"is_error":false,"output":"contents of a.txt","tool_id":"t1"})");
    EXPECT_EQ(posted[1].body,
              R"({"is_error":false,"output":"{\"kind\":\"file\",\"size\":3}","tool_id":"t2"})");
    EXPECT_EQ(posted[2].body,
              R"({"is_error":true,"output":"Invalid argument: bad path","tool_id":"t3"})");
    EXPECT_EQ(posted[3].body,
              R"({"is_error":true,"output":"Not found: Unknown tool: nope","tool_id":"t4"})");
    // The posts are requests of their own and need the bearer token just as the stream does.
    for (const auto& p : posted) EXPECT_EQ(p.header("Authorization"), "Bearer " + kToken);

    // The second line shows where shortening sets in: the nine characters before the text and 111
    // of its x's make 120, and then an ellipsis follows. The null and the empty object are short
    // and appear as they are.
    EXPECT_EQ(out->tool_lines,
              (Strings{"\xE2\x9C\x93 read_file {\"path\":\"a.txt\"}",
                       "\xE2\x9C\x93 stat {\"text\":\"" + std::string(111, 'x') + "\xE2\x80\xA6",
                       "\xE2\x9C\x97 boom null", "\xE2\x9C\x97 nope {}"}));
    const Strings lines = log_.lines();
    EXPECT_EQ(lines[2], R"(tool t1 read_file {"path":"a.txt"})");
    EXPECT_EQ(lines[3], "done t1 read_file ok contents of a.txt");
    EXPECT_EQ(lines[4], "tool t2 stat " + long_input.dump());  // never shortened
    ASSERT_EQ(log_.legs.size(), 2u);
    // The calls came before the usage and belong to leg 0. The delta "Done." then opens leg 1,
    // which has none.
    EXPECT_EQ(log_.legs[0].tool_count, 4u);
    EXPECT_EQ(log_.legs[1].tool_count, 0u);
}

// `drive` passes a null `tools` by default. The call must still be answered, as the script waits
// for its result, and the turn then completes as usual.
TEST_F(RelayDriver, WithoutToolsADesktopCallIsRefused) {
    cloud_.script_run(testing::RunScript::stream(
        {testing::tool_start("t1", "read_file", {{"path", "a"}}),
         testing::CloudStep::await_tool_result("t1"), testing::complete()}));
    auto out = drive();
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(cloud_.tool_results().size(), 1u);
    EXPECT_EQ(cloud_.tool_results()[0],
              (Json{{"is_error", true},
                    {"output", "tool \"read_file\" is not available in this host"},
                    {"tool_id", "t1"}}));
    EXPECT_EQ(out->tool_lines, Strings{"\xE2\x9C\x97 read_file {\"path\":\"a\"}"});
}

// The same tool is called twice, once named as the stop tool and once not, to show that only the
// setting in `TurnStop` makes the difference.
TEST_F(RelayDriver, TheStopToolIsAnsweredNeverRun) {
    Tools tools;
    // The tool is in the table on purpose: if the driver called it, this flag would tell.
    bool ran = false;
    tools.table["stop_feedback"] = [&](const Json&) -> std::expected<Json, std::string> {
        ran = true;
        return Json("ran");
    };
    cloud_.script_run(testing::RunScript::stream(
        {testing::tool_start("s1", "stop_feedback", {{"reason", "good"}}),
         testing::CloudStep::await_tool_result("s1"), testing::complete()}));
    TurnStop stop;
    stop.stop_tool = "stop_feedback";
    auto out = drive(stop, &tools);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_FALSE(ran);
    // The turn itself completes normally, and the caller learns of the request from this flag
    // alone.
    EXPECT_TRUE(out->stop_requested);
    EXPECT_EQ(out->tool_lines, Strings{"\xE2\x8F\xB9 stop_feedback {\"reason\":\"good\"}"});
    // `at` throws if nothing was posted, which fails the test cleanly where an index would read
    // past the end.
    EXPECT_EQ(cloud_.requests_to(testing::FakeRelayCloud::kToolResult).at(0).body,
              R"({"is_error":false,"output":"Feedback loop stop signal sent.","tool_id":"s1"})");
    EXPECT_EQ(log_.lines()[2], "done s1 stop_feedback ok Feedback loop stop signal sent.");

    // An agent that may not stop the loop gets the call run like any other.
    cloud_.reset();
    cloud_.script_run(testing::RunScript::stream(
        {testing::tool_start("s2", "stop_feedback", {{"reason", "x"}}),
         testing::CloudStep::await_tool_result("s2"), testing::complete()}));
    // This stop names no tool, so the call takes the ordinary way through `tools`.
    out = drive({}, &tools);
    ASSERT_TRUE(out);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(out->stop_requested);
}

// "w1" starts and gets two results, and "w2" gets a result without a start. Only the first result
// for "w1" is narrated, because the driver forgets a call once it is finished.
TEST_F(RelayDriver, CallsTheCloudRunsAreNarratedNotRunOrPosted) {
    // Left empty, so a driver that ran the call itself would get a "Not found" error and post it.
    Tools tools;
    cloud_.script_run(testing::RunScript::stream({
        testing::tool_start("w1", "web_search", {{"q", "x"}}, "server"),
        testing::CloudStep::event(
            testing::event_json("tool_result", {{"tool_id", "w2"}, {"ran_on", "server"}})),
        testing::CloudStep::event(testing::event_json(
            "tool_result",
            {{"tool_id", "w1"}, {"output", "found"}, {"is_error", true}, {"ran_on", "server"}})),
        testing::CloudStep::event(
            testing::event_json("tool_result", {{"tool_id", "w1"}, {"ran_on", "server"}})),
        testing::CloudStep::event(
            testing::event_json("memory", {{"agent", "coder"}, {"created", 1}, {"updated", 0}})),
        testing::complete(),
    }));
    auto out = drive({}, &tools);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(cloud_.tool_results().empty());
    // The server's call counts in the leg like a desktop call, hence tools=1.
    EXPECT_EQ(log_.lines(),
              (Strings{"leg 0", R"(tool w1 web_search {"q":"x"})", "done w1 web_search error found",
                       "end 0 text= reasoning= in=0 out=0 total=- tools=1"}));
    // The cross comes from `is_error` in the result event.
    EXPECT_EQ(out->tool_lines, Strings{"\xE2\x9C\x97 web_search {\"q\":\"x\"}"});
    // The note comes from the memory event: `created` 1 becomes "1 carved" and `updated` 0 becomes
    // "0 updated". The bytes C2 B7 are a middle dot.
    EXPECT_EQ(out->memory_notes, Strings{"memory: coder \xC2\xB7 1 carved \xC2\xB7 0 updated"});
}

// Tells apart a post that got an answer, whatever its status, from one that got none. Both let the
// turn complete, but only the second leaves a tool line of its own.
TEST_F(RelayDriver, ToolResultAnswersAreNotReadAndUndeliveredOnesAreNoted) {
    Tools tools;
    tools.table["t"] = [](const Json&) -> std::expected<Json, std::string> { return Json("ok"); };
    {
        SCOPED_TRACE("an error status is ignored");
        cloud_.answer_tool_results(testing::ScriptedResponse::json(500, R"({"error":"no"})"));
        cloud_.script_run(testing::RunScript::stream({testing::tool_start("a", "t", {}),
                                                      testing::CloudStep::await_tool_result("a"),
                                                      testing::complete()}));
        auto out = drive({}, &tools);
        ASSERT_TRUE(out) << out.error().message;
        // Just the line of the call: the 500 counts as delivered. An input given as `{}` becomes a
        // null JSON value, which is why the line ends in "null".
        EXPECT_EQ(out->tool_lines, Strings{"\xE2\x9C\x93 t null"});
    }
    {
        SCOPED_TRACE("a post that never answers is given up and the turn goes on");
        cloud_.reset();
        auto hang = testing::ScriptedResponse::json(200, "{}");
        hang.delay = 10s;
        cloud_.answer_tool_results(hang);
        cloud_.script_run(testing::RunScript::stream({testing::tool_start("b", "t", {}),
                                                      testing::CloudStep::await_tool_result("b"),
                                                      delta("after"), testing::complete()}));
        TurnStop stop;
        // The idle limit also bounds each post, so the answer held back for 10 s is given up after
        // 300 ms.
        stop.idle_limit = 300ms;
        auto out = drive(stop, &tools);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->text, "after");
        // The first line is the call, which did succeed, and the second is its failed delivery.
        ASSERT_EQ(out->tool_lines.size(), 2u);
        EXPECT_TRUE(out->tool_lines[1].starts_with("\xE2\x9C\x97 tool_result delivery failed: "))
            << out->tool_lines[1];
        EXPECT_EQ(out->tool_lines[1].find(kToken), std::string::npos);
    }
}

// The cloud stays silent for 20 s and the idle limit is ten minutes, so only the stop can end this
// turn within the bound.
TEST_F(RelayDriver, AStopWhileTheCloudIsSilentEndsTheTurnAtOnce) {
    cloud_.script_run(testing::RunScript::stream({delta("a"), testing::CloudStep::silence(20s)}));
    std::stop_source run;
    TurnStop stop;
    stop.cancel = run.get_token();
    // Written by the stopper thread and read here only after `join`, so it needs no lock.
    std::chrono::steady_clock::time_point asked;
    // Waits until the log holds the leg and the delta, then 50 ms more, so the driver is most
    // likely back waiting on the queue when the stop comes.
    std::thread stopper([&] {
        while (log_.lines().size() < 2) std::this_thread::sleep_for(2ms);
        std::this_thread::sleep_for(50ms);
        asked = std::chrono::steady_clock::now();
        run.request_stop();
    });
    auto out = drive(stop);
    // Taken before `join`, so the time of the stopper thread does not count.
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, TurnFailure::Kind::Stopped);
    // The stop is noticed at once; the bound is loose for slow sanitizer builds.
    EXPECT_LT(ended - asked, 500ms);
    // A stopped turn leaves its leg open, so no "end 0" follows.
    EXPECT_EQ(log_.lines(), (Strings{"leg 0", "delta message a"}));
}

// The result of a finished tool should reach the cloud even when the run was stopped meanwhile.
// The driver then posts without the run's token and with a short limit, and ends as stopped
// afterwards.
TEST_F(RelayDriver, AStopDuringAToolStillPostsItsResult) {
    std::stop_source run;
    Tools tools;
    tools.table["slow"] = [&](const Json&) -> std::expected<Json, std::string> {
        // Called on the driver's own thread, so the stream is already aborted when the tool
        // returns. This makes the order certain without any waiting.
        run.request_stop();  // the user stops while the tool runs; the tool finishes
        return Json("finished");
    };
    cloud_.script_run(testing::RunScript::stream({testing::tool_start("t1", "slow", {}),
                                                  testing::CloudStep::await_tool_result("t1"),
                                                  delta("never"), testing::complete()}));
    TurnStop stop;
    stop.cancel = run.get_token();
    auto out = drive(stop, &tools);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, TurnFailure::Kind::Stopped);
    // A post that used the stopped token would be cancelled at once, and this count could be 0.
    ASSERT_EQ(cloud_.tool_results().size(), 1u);
    EXPECT_EQ(cloud_.tool_results()[0]["output"], "finished");
    // The stop is checked before each further line, so this delta is not narrated even if it was
    // already received.
    for (const auto& line : log_.lines()) EXPECT_NE(line, "delta message never");
}

// The stop comes after the post has begun, so here the run's token must abort it, unlike in the
// test before. No tools are given: the refusal of the call is posted the same way and serves just
// as well.
TEST_F(RelayDriver, AStopWhileAPostHangsAbortsIt) {
    auto hang = testing::ScriptedResponse::json(200, "{}");
    hang.delay = 20s;
    cloud_.answer_tool_results(hang);
    cloud_.script_run(testing::RunScript::stream({testing::tool_start("t1", "x", {}),
                                                  testing::CloudStep::await_tool_result("t1"),
                                                  testing::complete()}));
    std::stop_source run;
    TurnStop stop;
    stop.cancel = run.get_token();
    // The cloud has recorded the result, so the post is under way and waits for its answer when
    // the stop comes.
    std::thread stopper([&] {
        while (cloud_.tool_results().empty()) std::this_thread::sleep_for(2ms);
        std::this_thread::sleep_for(50ms);
        run.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto out = drive(stop);
    stopper.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, TurnFailure::Kind::Stopped);
    // Half of the 20 s the answer is held back, so waiting the post out would fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The script would complete the turn if it were read, so the result shows that the stop comes
// first.
TEST_F(RelayDriver, AStopBeforeTheTurnSendsNothing) {
    cloud_.script_run(testing::RunScript::stream({testing::complete()}));
    std::stop_source run;
    // Requested before the driver registers its callback, which therefore runs during registration
    // and aborts the transfer from the start.
    run.request_stop();
    TurnStop stop;
    stop.cancel = run.get_token();
    auto out = drive(stop);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, TurnFailure::Kind::Stopped);
    // Not even the first leg is announced, because the stop is checked before the first message is
    // handled.
    EXPECT_TRUE(log_.lines().empty());
}

// The bearer token is meant for the cloud alone, and following a redirect could carry it to
// another server.
TEST_F(RelayDriver, ARedirectCarryingTheTokenIsNotFollowed) {
    testing::LoopbackServer elsewhere;
    ASSERT_TRUE(elsewhere.start());
    // This server would answer with a complete turn, so a followed redirect would show up as a
    // success and not just in the request count.
    elsewhere.respond("POST", testing::FakeRelayCloud::kRunStream,
                      testing::ScriptedResponse::text(200, "data: {\"event\":\"run_complete\"}\n"));
    // 307 and 308 ask the client to repeat the POST, while many clients turn it into a GET for 301
    // and 302, so both kinds are tried.
    for (int status : {301, 302, 307, 308}) {
        cloud_.reset();
        cloud_.script_run(testing::RunScript::redirect(
            status, elsewhere.url(testing::FakeRelayCloud::kRunStream)));
        auto out = drive();
        ASSERT_FALSE(out) << status;
        // A redirect is treated like any other refusal: the status is not a success, and the body
        // gives the reason.
        EXPECT_EQ(out.error().message,
                  fmt::format("server stream door failed (HTTP {}): moved", status));
    }
    // Checked once after the loop, as the second server is not reset and counts requests over all
    // four statuses.
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

}  // namespace
}  // namespace kestrova::relay
