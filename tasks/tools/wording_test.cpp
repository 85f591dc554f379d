/*
 * Pins the exact English that the task tools answer in, together with the lookups, patches and
 * payloads behind it. A case usually parses a JSON literal with j, hands it to one helper and
 * compares the whole result, so a changed blank or dash is enough to fail it. The phrases checked
 * first, such as states, durations and causes, turn up again inside the run and task reports
 * further down, so rewording one means updating both places. Stamps are printed in the local zone,
 * which is ambient state, so tests that expect a clock time call testing::set_time_zone before
 * they render.
 */
#include "tasks/tools/wording.h"

#include <string>

#include <gtest/gtest.h>

#include "agent_tools/executor/context.h"
#include "tasks/tools/change.h"
#include "tasks/tools/get.h"
#include "tasks/tools/propose.h"
#include "tasks/tools/queries.h"
#include "tasks/tools/run.h"
#include "testing/cloud_home.h"

namespace kestrova::tasks {
namespace {

// Json::parse throws on malformed text, so a typo in a fixture stops the test instead of passing
// as an empty document.
Json j(const char* text) {
    return Json::parse(text);
}

TEST(WordingTest, StateWords) {
    // An empty "reason" counts as missing, which lets "message" take its place. An exit code that
    // is not a whole number (2.5) is dropped together with its brackets, and a document that is
    // not an object reads like one with no state.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"state":"failed","exit_code":2,"reason":"boom"})", "failed (exit 2; boom)"},
        {R"({"state":"failed","exit_code":2,"reason":"","message":"oops"})",
         "failed (exit 2; oops)"},
        {R"({"state":"failed","exit_code":2.5})", "failed"},
        {R"({"state":"timed_out"})", "timed out"},
        {R"({})", "unknown"},
        {R"("x")", "unknown"},
        {R"({"state":"done","reaped_by":"sweeper"})",
         "done, but nobody saw it end: the sweeper closed it, so its end time is a bound"},
    };
    for (const auto& [state, words] : cases) EXPECT_EQ(state_words(j(state)), words) << state;
    // Sits on the limit for a reason: 300 bytes are shown whole, while byte 301 is cut off and
    // counted as "1 more".
    const std::string reason300(300, 'r');
    EXPECT_EQ(state_words(Json{{"state", "x"}, {"reason", reason300}}), "x (" + reason300 + ")");
    EXPECT_EQ(state_words(Json{{"state", "x"}, {"reason", reason300 + "s"}}),
              "x (" + reason300 + "… (1 more characters))");
}

TEST(WordingTest, ProjectAndTaskStateAndDuration) {
    // The trailing slash must not yield an empty last folder, and an empty project path means the
    // same as no scope at all.
    EXPECT_EQ(project_words(j(R"({"scope":{"project":"/home/u/code/app/"}})")), "project app");
    EXPECT_EQ(project_words(j(R"({"scope":{"project":"app"}})")), "project app");
    EXPECT_EQ(project_words(j(R"({"scope":{"project":""}})")), "global");
    EXPECT_EQ(project_words(j(R"({})")), "global");

    // The order of precedence is archived, then proposed, then enabled. A null "archived_at" does
    // not count as archived, and the string "true" is not the boolean, so that task is off.
    EXPECT_EQ(task_state_word(j(R"({"archived_at":"x","proposal":{}})")), "archived");
    EXPECT_EQ(task_state_word(j(R"({"archived_at":null,"proposal":{},"enabled":true})")),
              "proposed, waiting for the user's approval");
    EXPECT_EQ(task_state_word(j(R"({"enabled":true})")), "on");
    EXPECT_EQ(task_state_word(j(R"({"enabled":"true"})")), "off");

    // The form is chosen from the raw milliseconds, before rounding: 59999 is still below a minute
    // and so prints "60.0s", not "1m 0s". 250 ms is 0.25 s, a tie that goes up to 0.3, where
    // printf's "%.1f" would give 0.2 because 0.25 is exact in binary. From a minute up the rest is
    // truncated, so 3599999 stays at "59m 59s". INT64_MAX shows that the largest input does not
    // overflow.
    const std::pair<std::int64_t, const char*> durations[] = {
        {0, "0.0s"},
        {1500, "1.5s"},
        {59949, "59.9s"},
        {59999, "60.0s"},
        {250, "0.3s"},
        {249, "0.2s"},
        {61000, "1m 1s"},
        {3599999, "59m 59s"},
        {3600000, "1h 0m"},
        {7260000, "2h 1m"},
        {INT64_MAX, "2562047788015h 12m"},
    };
    for (const auto& [ms, words] : durations) EXPECT_EQ(duration_words(ms), words) << ms;
}

TEST(WordingTest, FiredByAndTriggers) {
    // Fallbacks by cause: a task link that is not given reads as 1, a manual start prefers
    // "initiator" to "source", and an event with no topic shows "?". The webhook phrase takes its
    // bracket from "source", not from the slug. A bare string as the cause is read as its type,
    // and with no usable type the source stands alone.
    const std::pair<const char*, const char*> causes[] = {
        {R"({"source":"cron","cause":{"type":"cron","scheduled_for":"x"}})", "on schedule"},
        {R"({"source":"s","cause":{"type":"task","task":"a","on":"end"}})",
         "when task `a` ended (link 1)"},
        {R"({"source":"s","cause":{"type":"task","task":"a","on":"start","link":3}})",
         "when task `a` started (link 3)"},
        {R"({"source":"ui","cause":{"type":"manual"}})", "by hand (ui)"},
        {R"({"source":"ui","cause":{"type":"manual","initiator":"me"}})", "by hand (me)"},
        {R"({"source":"hook","cause":{"type":"webhook","slug":"s"}})", "webhook (hook)"},
        {R"({"source":"bus","cause":{"type":"event"}})", "on event `?`"},
        {R"({"source":"s","cause":"manual"})", "by hand (s)"},
        {R"({"source":"s"})", "s"},
        {R"({"source":"s","cause":{"type":""}})", "s"},
        {R"(null)", ""},
    };
    for (const auto& [fired, words] : causes) EXPECT_EQ(fired_by_words(j(fired)), words) << fired;

    // Only utc is spelled out; a local zone or none adds nothing. A task trigger without "on"
    // means the end of that task. Entries of an unknown type, or that are not objects, are dumped
    // as JSON, with keys in sorted order because nlohmann::json keeps its objects sorted by
    // default, hence "every" before "type".
    EXPECT_EQ(triggers_words(
                  j(R"({"triggers":[{"type":"cron","expr":"0 6 * * *","tz":"utc"},)"
                    R"({"type":"cron","expr":"1 * * * *","tz":"local"},)"
                    R"({"type":"cron"},{"type":"webhook","slug":"h"},)"
                    R"({"type":"event","topic":"push"},{"type":"task","task":"b","on":"start"},)"
                    R"({"type":"task","task":"c"},{"type":"interval","every":5},7]})")),
              "cron `0 6 * * *` UTC, cron `1 * * * *`, cron `?`, webhook `h`, event `push`, "
              "when task `b` starts, when task `c` ends, {\"every\":5,\"type\":\"interval\"}, 7");
    EXPECT_EQ(triggers_words(j(R"({"triggers":[]})")), "by hand only");
    EXPECT_EQ(triggers_words(j(R"({})")), "by hand only");

    EXPECT_EQ(
        pending_change_words(j(
            R"({"change_request":{"status":"pending","change":{"action":"run_now"},"by":"agent-7"}})")),
        "run now, asked by agent-7");
    // A pending request with no change still has to be reported, so it gives "?" and not an empty
    // optional, which would read as nothing waiting.
    EXPECT_EQ(pending_change_words(j(R"({"change_request":{"status":"pending"}})")), "?");
    EXPECT_FALSE(pending_change_words(j(R"({"change_request":{"status":"approved"}})")));
}

TEST(WordingTest, CutIndentAndWhen) {
    EXPECT_EQ(cut("abc", 3), "abc");
    const std::string text = std::string(300, 'a') + "\xE2\x82\xAC" + "bc";  // € at byte 300
    // The text has 305 bytes and the limit of 301 falls inside the three-byte euro sign, so the
    // cut steps back to byte 300. The remainder is counted in characters, not bytes: the euro
    // sign, b and c make 3.
    EXPECT_EQ(cut(text, 301), std::string(300, 'a') + "… (3 more characters)");
    // When even the first character does not fit, the head is empty, but the note is still given.
    EXPECT_EQ(cut("\xE2\x82\xAC", 1), "… (1 more characters)");

    // A final line break opens no further line, while an empty line in the middle still gets its
    // two blanks. Empty text stays empty.
    EXPECT_EQ(indent("a\r\nb\n"), "  a\n  b");
    EXPECT_EQ(indent("a\n\nb"), "  a\n  \n  b");
    EXPECT_EQ(indent(""), "");

    // POSIX zone strings count westwards, so "UTC-1" is one hour ahead of UTC and 13:05Z becomes
    // 14:05.
    testing::set_time_zone("UTC-1");
    EXPECT_EQ(when("2025-03-01T13:05:59Z"), "2025-03-01 14:05");
    // The stamp's own offset is applied first: 13:05 at +02:00 is 11:05 UTC, hence 12:05 local.
    // The 59.999 seconds are dropped, not rounded up to the next minute.
    EXPECT_EQ(when("2025-03-01T13:05:59.999+02:00"), "2025-03-01 12:05");
    EXPECT_EQ(when("yesterday"), "yesterday");
    EXPECT_EQ(when(""), "");
    testing::set_time_zone("XXX-5:30");
    EXPECT_EQ(when("2025-03-01T00:00:00Z"), "2025-03-01 05:30");
    // Goes back to UTC so that the half-hour zone does not carry over into tests that run later in
    // this process.
    testing::set_time_zone("UTC0");
}

TEST(WordingTest, SecretsAreMasked) {
    EXPECT_TRUE(secret_name("api_key"));
    EXPECT_TRUE(secret_name("X-Auth-Token"));
    EXPECT_TRUE(secret_name("cookies"));
    // The match is on any part of the key, so harmless words that contain a listed one are hidden
    // too: AUTHOR holds "auth" and monkey holds "key".
    EXPECT_TRUE(secret_name("AUTHOR"));
    EXPECT_TRUE(secret_name("monkey"));
    EXPECT_FALSE(secret_name("name"));

    // Covers the ways a value can be reached. Under "env" each value is replaced whole, even the
    // object in B, and "HEADERS" with a plain string is replaced itself. Under a secret-named key,
    // strings, numbers and null are hidden, also inside nested arrays, but an object there is
    // judged again by its own keys, so "label" survives within "tokens" while "secret" does not.
    const Json in = j(R"({"Authorization":"Bearer x","env":{"A":"1","B":{"c":2}},"HEADERS":"h",)"
                      R"("options":{"api_key":"k","depth":1},"monkey":3,"name":"n",)"
                      R"("tokens":[{"secret":"s","label":"l"},"sk-1",2,null,["nested"]],)"
                      R"("list":[{"password":"p"}],"token":{"inner":"visible"}})");
    const Json out = masked(in);
    EXPECT_EQ(out, j(R"({"Authorization":"«hidden»","env":{"A":"«hidden»","B":"«hidden»"},)"
                     R"("HEADERS":"«hidden»","options":{"api_key":"«hidden»","depth":1},)"
                     R"("monkey":"«hidden»","name":"n",)"
                     R"("tokens":[{"secret":"«hidden»","label":"l"},"«hidden»","«hidden»",)"
                     R"("«hidden»",["«hidden»"]],"list":[{"password":"«hidden»"}],)"
                     R"("token":{"inner":"visible"}})"));
}

TEST(WordingTest, RunLine) {
    testing::set_time_zone("UTC0");
    // The run lasts 61.5 s, which truncates to "1m 1s". A usage block of zeros counts as no usage,
    // so the part after the dot is left out.
    EXPECT_EQ(run_line(j(R"({"id":"run-1","started_at":"2025-03-01T10:00:00Z",)"
                         R"("finished_at":"2025-03-01T10:01:01.5Z","state":{"state":"done"},)"
                         R"("fired_by":{"source":"ui","cause":{"type":"manual"}},)"
                         R"("usage":{"tool_calls":0,"cost_usd":0}})")),
              "run-1 — 2025-03-01 10:00, done, took 1m 1s, by hand (ui)");
    // Missing fields leave their separators in place, which is why the expected text has ", ,"
    // style gaps. Any non-zero usage figure brings in the whole usage part, with the other figure
    // shown as zero.
    EXPECT_EQ(run_line(j(R"({"state":{"state":"done"},"usage":{"tool_calls":3}})")),
              "? — , done,  · 3 tool calls, $0.00");
    // An end before the start is shown as 0.0s, never as a negative time. The cost of 0.125 is
    // exact in binary, and the tie goes to the even digit, giving $0.12.
    EXPECT_EQ(run_line(j(R"({"id":"r","started_at":"2025-03-01T10:00:00Z",)"
                         R"("finished_at":"2025-03-01T09:00:00Z","usage":{"cost_usd":0.125}})")),
              "r — 2025-03-01 10:00, unknown, took 0.0s,  · 0 tool calls, $0.12");
}

TEST(WordingTest, ZoneArgument) {
    // The argument is trimmed and compared without regard to ASCII case.
    EXPECT_EQ(zone_arg(j(R"({"timezone":"  UTC "})")).value(), CronZone::Utc);
    EXPECT_EQ(zone_arg(j(R"({"timezone":"Local"})")).value(), CronZone::Local);
    EXPECT_FALSE(zone_arg(j(R"({"timezone":"  "})")).value().has_value());
    // A value of another type is treated like a blank one: no zone was asked for, which is not an
    // error.
    EXPECT_FALSE(zone_arg(j(R"({"timezone":5})")).value().has_value());
    // A refusal quotes the text after trimming and lowercasing, so the caller sees "europe/paris"
    // and not what it typed.
    auto bad = zone_arg(j(R"({"timezone":"Europe/Paris"})"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(),
              "Invalid argument: timezone \"europe/paris\" — use \"local\" or \"utc\"");
}

TEST(QueriesTest, RowsFindTaskAndInProject) {
    // Both a bare array and an object holding the array under the given key are accepted. Other
    // shapes give no rows and no error.
    EXPECT_EQ(rows(j(R"([1,2])"), "tasks").size(), 2u);
    EXPECT_EQ(rows(j(R"({"tasks":[1]})"), "tasks").size(), 1u);
    EXPECT_TRUE(rows(j(R"({"other":[1]})"), "tasks").empty());
    EXPECT_TRUE(rows(j(R"({"tasks":{}})"), "tasks").empty());
    EXPECT_TRUE(rows(j(R"("x")"), "tasks").empty());

    const std::vector<Json> docs = {
        j(R"({"id":"t1","name":"Report"})"), j(R"({"id":"n","name":" nightly build "})"),
        j(R"({"id":"t2","name":"report"})"), j(R"({"id":"Nightly build","name":"x"})"),
        j(R"({"name":"Ünï"})")};
    // The query, once trimmed, is also the name of task "n" when case and outer blanks are
    // ignored, but an exact id goes before any name, so the fourth document is found.
    auto by_id = find_task(docs, "  Nightly build ");
    ASSERT_TRUE(by_id.has_value());
    EXPECT_EQ((**by_id)["name"], "x");
    // Ids are compared with case, so this matches none and the search falls back to names.
    auto by_name = find_task(docs, "NIGHTLY BUILD");
    ASSERT_TRUE(by_name.has_value());
    EXPECT_EQ((**by_name)["id"], "n");
    // An exact spelling does not break a tie: "Report" and "report" are the same name here, and
    // the caller has to choose by id.
    auto several = find_task(docs, "Report");
    ASSERT_FALSE(several.has_value());
    EXPECT_EQ(several.error().to_string(),
              "Invalid argument: 2 tasks are named \"Report\"; ask again by id: t1, t2");
    // Case folding covers ASCII only, so "ünï" does not match the stored "Ünï".
    auto none = find_task(docs, "ünï");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().to_string(),
              "Invalid argument: no task has the id or name \"ünï\" — list_tasks shows them (all: "
              "true for every project)");

    // A trailing slash is ignored but case counts in paths. A task with no project, or an empty
    // one, is global and therefore belongs to every project.
    EXPECT_TRUE(in_project(j(R"({"scope":{"project":"/home/u/app/"}})"), "/home/u/app"));
    EXPECT_FALSE(in_project(j(R"({"scope":{"project":"/home/u/App"}})"), "/home/u/app"));
    EXPECT_TRUE(in_project(j(R"({})"), "/anything"));
    EXPECT_TRUE(in_project(j(R"({"scope":{"project":""}})"), "/anything"));
}

TEST(RunReaderTest, BeforeBoundFromTheRunId) {
    // The bound is the millisecond count in the run id plus one, so a "before" query with it still
    // includes that run: 1735689599999 becomes exactly 2025-01-01T00:00:00.000Z. Adding one to
    // 9223372036854775807 would overflow, and the next number does not fit in 64 bits at all, so
    // both give none. The same goes for 253402300799999, whose successor falls in year 10000,
    // beyond the four digits RFC 3339 has for a year.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"run-0-x", "1970-01-01T00:00:00.001Z"},
        {"run-+5-x", "1970-01-01T00:00:00.006Z"},
        {"run-1735689599999", "2025-01-01T00:00:00.000Z"},
        {"run--5-x", std::nullopt},
        {"run-abc", std::nullopt},
        {"run-", std::nullopt},
        {"task-5", std::nullopt},
        {"run-9223372036854775807-x", std::nullopt},
        {"run-9223372036854775808-x", std::nullopt},
        {"run-253402300799998-x", "9999-12-31T23:59:59.999Z"},
        {"run-253402300799999-x", std::nullopt},
    };
    for (const auto& [id, bound] : cases) EXPECT_EQ(before_bound(id), bound) << id;
}

Json event(std::int64_t seq, const char* type, Json payload) {
    return Json{{"seq", seq}, {"event_type", type}, {"payload", std::move(payload)}};
}

TEST(RunReaderTest, RenderRunLinesAndSections) {
    testing::set_time_zone("UTC0");
    const Json run = j(
        R"({"id":"run-1-a","task_id":"t1","task_name":"Nightly",)"
        R"("started_at":"2025-03-01T10:00:00Z","finished_at":"2025-03-01T10:00:02Z",)"
        R"("state":{"state":"done"},"fired_by":{"source":"ui","cause":{"type":"manual"}},)"
        R"("usage":{"legs":2,"tool_calls":1,"input_tokens":10,"output_tokens":5,"cost_usd":0.1234567},)"
        R"("result":{"data":{"k":1},"files":[{"path":"out.txt","kind":"text","bytes":4},{}]},)"
        R"("output_tail":"last\nline"})");
    // Steps keep their own sequence numbers, so those that print nothing leave holes: 3 is blank
    // text and 5 is a streaming delta. In 11 every field is bookkeeping or the type, so no JSON
    // follows the name, while 12 still has "a" left to show after "run_id" is removed.
    const std::vector<Json> events = {
        event(1, "gap", Json{{"dropped", 3}}),
        event(2, "prompt", Json{{"text", "do it\nnow"}}),
        event(3, "llm_text", Json{{"text", "  "}}),
        event(4, "llm_text", Json{{"text", "hi"}, {"node_id", "n1"}}),
        event(5, "LlmDelta", Json{{"text", "x"}}),
        event(6, "tool_started", Json{{"name", "read"}, {"input", Json{{"path", "a"}}}}),
        event(7, "tool_started", Json{{"name", "read"}, {"input_preview", "p"}}),
        event(8, "tool_finished", Json{{"name", "read"}, {"is_error", true}, {"duration_ms", 12}}),
        event(9, "BeforeToolCall", Json{{"tool_name", "t"}, {"tool_args", "{}"}, {"node_id", "n"}}),
        event(10, "AfterToolCall", Json{{"tool_name", "t"}, {"success", false}, {"result", "r"}}),
        event(11, "custom",
              Json{{"type", "x"}, {"run_id", "r"}, {"task_id", "t"}, {"node_id", "n2"}}),
        event(12, "custom", Json{{"a", 1}, {"run_id", "r"}}),
        event(13, "run_finished", Json::object()),
    };
    // An after_seq of -1 means reading from the very start. Text of one line stays beside its step
    // number, while text of several lines moves to an indented block below it.
    EXPECT_EQ(render_run(run, events, -1),
              "Run run-1-a of task Nightly (id t1) — done\n"
              "Started 2025-03-01 10:00, took 2.0s, by hand (ui)\n"
              "Used: 2 model calls, 1 tool calls, 10 tokens in / 5 out, $0.1235\n"
              "\n"
              "1 (3 steps were lost before they reached the server)\n"
              "2 prompt:\n  do it\n  now\n"
              "4 agent [n1]: hi\n"
              "6 → read({\"path\":\"a\"})\n"
              "7 → read(p)\n"
              "8 ← read error, 12 ms: (no result recorded)\n"
              "9 → [n] t({})\n"
              "10 ← t error: r\n"
              "11 custom [n2]\n"
              "12 custom: {\"a\":1}\n"
              "13 the run ended\n"
              "\nIt returned (data):\n  {\n    \"k\": 1\n  }\n"
              "Files it left in its run folder:\n  out.txt (text, 4 bytes)\n  ? (0 bytes)\n"
              "\nIts output (the tail):\n  last\n  line\n");

    // With no model calls and no tool calls the "Used" line is left out, even though a cost is
    // recorded.
    const Json bare =
        j(R"({"id":"r","state":{"state":"done"},"usage":{"legs":0,"tool_calls":0,"cost_usd":5}})");
    EXPECT_EQ(render_run(bare, {}, -1),
              "Run r of task ? (id ?) — done\nStarted , \n\n"
              "No steps were recorded for this run (a shell task records only its output; an "
              "older run's record may have expired).\n");
    // Resuming after step 0 with nothing to show must not claim that no steps were recorded,
    // because earlier ones may exist. The heading names the first step asked for, after_seq plus
    // one.
    EXPECT_EQ(render_run(bare, {}, 0),
              "Run r of task ? (id ?) — done\nStarted , \n"
              "(the record from step 1 on)\n\n");
    const Json running =
        j(R"({"id":"r","state":{"state":"running"},)"
          R"("started_at":"2025-03-01T10:00:00Z","finished_at":"2025-03-01T09:00:00Z"})");
    EXPECT_EQ(
        render_run(running, {event(7, "run_started", Json::object())}, 6),
        "Run r of task ? (id ?) — running\nStarted 2025-03-01 10:00, took 0.0s, \n"
        "(the record from step 7 on)\n\nIt is still running; read it again later for the rest.\n");
}

TEST(RunReaderTest, PagingHintAtTheBudgetAndAtAFullPage) {
    const Json run = j(R"({"id":"run-9-z","state":{"state":"running"},"output_tail":"tail"})");
    std::vector<Json> events;
    // Only two of the 2000 events print a line, so the text is nowhere near the size budget. The
    // hint comes from the number of events alone: a full page means there may be more to fetch.
    for (int i = 0; i < 2000; ++i) {
        events.push_back(event(i, i < 1998 ? "LlmDelta" : "run_finished", Json::object()));
    }
    const std::string full = render_run(run, events, -1);
    EXPECT_TRUE(full.ends_with(
        "1999 the run ended\n\n… the record goes on. Call read_task_run again with run: "
        "\"run-9-z\" and after_seq: 1999.\n"))
        << full.substr(full.size() - 200);
    // While the record goes on, the closing remarks about the run are held back, since the reader
    // has not reached its end yet.
    EXPECT_EQ(full.find("still running"), std::string::npos);

    // Lines of 4000+ bytes: the first that would pass 20000 bytes is left out and the hint
    // names the step before it.
    std::vector<Json> big;
    // Each line is 9 bytes of "1 agent: ", 3990 of text and a line break, 4000 in all. Four lines
    // and the heading fit into 20000, but a fifth would pass it because the heading has already
    // used some of the room.
    for (int i = 1; i <= 10; ++i) {
        big.push_back(event(i, "llm_text", Json{{"text", std::string(3990, 'x')}}));
    }
    const std::string paged = render_run(run, big, -1);
    EXPECT_LE(paged.find("\n… the record goes on"), 20000u);
    // The hint has to name the last step printed, not the one left out, or step 5 would be skipped
    // on the next call.
    EXPECT_NE(paged.find("after_seq: 4.\n"), std::string::npos);
    EXPECT_EQ(paged.find("\n5 agent"), std::string::npos);
}

TEST(RenderTaskTest, ReportParts) {
    testing::set_time_zone("UTC0");
    // The timeout is the largest unsigned 64-bit number, which does not fit a signed count of
    // milliseconds, so it has to saturate at INT64_MAX and print as in the duration test. The
    // command gets its own line and is taken out of "Payload", where the remaining token is
    // masked.
    const Json shell = j(
        R"({"id":"t1","name":"Build","kind":"shell","enabled":true,)"
        R"("payload":{"cmd":"make","token":"sk"},"scope":{"project":"/w/app"},)"
        R"("execution":{"workdir":"/w/app","timeout_secs":18446744073709551615,"overlap":"skip"},)"
        R"("triggers":[{"type":"cron","expr":"0 6 * * *"}],)"
        R"("change_request":{"status":"pending","change":{"action":"run_now"},"by":"agent-7","reason":"late"},)"
        R"("result":{"mode":"data","shape":{"b":1,"a":2}},)"
        R"("origin":{"created_by":"user","created_at":"2025-03-01T10:00:00Z"}})");
    EXPECT_EQ(render_task(shell, std::vector<Json>{}, RunCounts{4, 3}),
              "Task Build (id t1) — shell, on, project app\n"
              "A change is waiting for the user's decision: run now, asked by agent-7 — late\n"
              "Project path: /w/app\n"
              "Fires: cron `0 6 * * *`\n"
              "Runs in /w/app, stopped after 2562047788015h 12m, when it fires while still "
              "running: skip\n"
              "Command: make\n"
              "Payload: {\"token\":\"«hidden»\"}\n"
              "Returns data (set_result), with the keys: a, b\n"
              "Made by user, 2025-03-01 10:00\n"
              "History: 4 runs, 3 of them executed\n"
              "It has never run.\n"
              "read_task_run shows what a run did, step by step.");

    // Archived wins as the state word, yet the proposal is still described. The change request is
    // already decided, so it is told as the last change and not as one waiting.
    const Json agent =
        j(R"({"id":"a1","kind":"agent","archived_at":"2025-03-01T10:00:00Z",)"
          R"("proposal":{"memory":true},)"
          R"("change_request":{"status":"approved","change":{"action":"edit"}},)"
          R"("payload":{"model":"m","permission":"p","max_turns":3,"prompt":"a\nb","api_key":"k"},)"
          R"("result":{"mode":"data","shape":{}}})");
    // A string in place of the runs is the reason they could not be read. It becomes one line of
    // the report, so a failing run store does not cost the caller the task itself. Without counts
    // there is no "History" line.
    EXPECT_EQ(render_task(agent, std::string("Internal error: read the runs: down"), std::nullopt),
              "Task a1 (id a1) — agent, archived, global\n"
              "Archived 2025-03-01 10:00: the user put it away. It cannot fire, and only they can "
              "restore it (Task Manager → Archived).\n"
              "Proposed by an agent\nIt cannot run until the user approves it.\n"
              "It asks for its own memory, made when the user approves.\n"
              "Last change asked: edit, approved\n"
              "Fires: by hand only\n"
              "Runs with no folder set\n"
              "Model: m\nPermission: p\nMax turns: 3\n"
              "Memory: none — each run starts fresh (the user can give it one in the Task "
              "Manager)\n"
              "Prompt:\n  a\n  b\n"
              "Payload: {\"api_key\":\"«hidden»\"}\n"
              "Returns data (set_result), in a shape of its own\n"
              "Its runs could not be read: Internal error: read the runs: down\n"
              "read_task_run shows what a run did, step by step.");

    // A payload that is not an object has no fields to name and is printed as plain JSON, quotes
    // included.
    const Json api = j(R"({"id":"x","kind":"api","payload":"plain"})");
    const std::string report =
        render_task(api, std::vector<Json>{j(R"({"id":"r1"})")}, std::nullopt);
    EXPECT_NE(report.find("Payload: \"plain\"\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Last runs, newest first:\n  r1 — , unknown, \n"), std::string::npos)
        << report;
    // The memory line is meant for agent tasks and must not appear for other kinds.
    EXPECT_EQ(report.find("Memory"), std::string::npos);

    const Json long_cmd =
        Json{{"kind", "shell"}, {"payload", Json{{"cmd", std::string(6001, 'c')}}}};
    EXPECT_NE(render_task(long_cmd, std::vector<Json>{}, std::nullopt)
                  .find("Command: " + std::string(6000, 'c') + "… (1 more characters)\n"),
              std::string::npos);
}

// The fixture must be a document that TaskDocument::read accepts; if it is refused, the reason is
// recorded as a test failure here.
TaskDocument doc_of(const char* text) {
    auto d = TaskDocument::read(j(text));
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error());
    return *d;
}

// The event trigger is there to show that a schedule edit leaves other triggers alone. The cron
// has no "tz", and 600 seconds give the "10 min" in the expected lines.
constexpr const char* kCronAndEvent =
    R"({"schema_version":1,"id":"t","name":"Nightly","kind":"shell","payload":{"cmd":"make"},)"
    R"("execution":{"timeout_secs":600},"triggers":[{"type":"cron","expr":"0 6 * * *"},)"
    R"({"type":"event","topic":"push"}],"enabled":true,)"
    R"("origin":{"created_by":"u","created_at":"2025-03-01T10:00:00Z"}})";

TEST(ChangeEditTest, ReadPatchAndDiffLines) {
    const auto doc = doc_of(kCronAndEvent);
    struct Case {
        const char* params;
        const char* patch;  // written, or the failure text
        std::vector<std::string> lines;
    };
    // "None" removes the cron trigger only. A new schedule drops the old cron and appends its own
    // after the event, whereas a zone alone edits the cron where it stands. Asking for "local" or
    // for the present name changes nothing, so the patch is empty. Minutes are stored as seconds:
    // 90 becomes 5400, and 0.5 becomes 30, which is shown in seconds because it is not a whole
    // minute. A timeout given as a string is ignored.
    const Case cases[] = {
        {R"({"schedule":"None"})",
         R"({"triggers":[{"topic":"push","type":"event"}]})",
         {"schedule: `0 6 * * *` → by hand"}},
        {R"({"schedule":" 5 4 * * * ","timezone":"utc"})",
         R"({"triggers":[{"topic":"push","type":"event"},{"expr":"5 4 * * *","type":"cron","tz":"utc"}]})",
         {"schedule: `0 6 * * *` → `5 4 * * *` UTC"}},
        {R"({"timezone":"utc"})",
         R"({"triggers":[{"expr":"0 6 * * *","type":"cron","tz":"utc"},{"topic":"push","type":"event"}]})",
         {"schedule: `0 6 * * *` → `0 6 * * *` UTC"}},
        {R"({"timezone":"local"})", R"({})", {}},
        {R"({"name":"Nightly"})", R"({})", {}},
        {R"({"name":"Daily","timeout_minutes":90})",
         R"({"name":"Daily","timeout_secs":5400})",
         {"name: Nightly → Daily", "timeout: 10 min → 90 min"}},
        {R"({"timeout_minutes":0.5})", R"({"timeout_secs":30})", {"timeout: 10 min → 30 s"}},
        {R"({"timeout_minutes":"5"})", R"({})", {}},
        {R"({"command":"make all"})",
         R"({"payload":{"cmd":"make all"}})",
         {"cmd: make → make all"}},
        {R"({"prompt":"x"})", "\"prompt\" belongs to agent tasks, not shell ones", {}},
        {R"({"timeout_minutes":0})", "timeout_minutes 0 — give 1 to 1440", {}},
        {R"({"timeout_minutes":0.001})", "timeout_minutes 0.001 — give 1 to 1440", {}},
        {R"({"timezone":"mars"})", "timezone \"mars\" — use \"local\" or \"utc\"", {}},
    };
    for (const auto& c : cases) {
        auto patch = read_patch(j(c.params), doc);
        if (!patch) {
            // In a refused case the patch column holds the expected message. Should such a case be
            // accepted after all, the comparison of the written patch below fails instead.
            EXPECT_EQ(patch.error().message(), c.patch) << c.params;
            continue;
        }
        EXPECT_EQ(patch->write().dump(), c.patch) << c.params;
        EXPECT_EQ(diff_lines(doc, *patch), c.lines) << c.params;
    }

    const auto utc = doc_of(
        R"({"schema_version":1,"id":"t","name":"N","kind":"weird","payload":{"prompt":")"
        R"(aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},)"
        R"("execution":{},"triggers":[{"type":"cron","expr":"1 1 * * *","tz":"utc"}],"enabled":true,)"
        R"("origin":{"created_by":"u","created_at":"2025-03-01T10:00:00Z"}})");
    // A new schedule without a zone keeps the old one. Losing it would silently move a UTC task to
    // local time.
    auto kept_zone = read_patch(j(R"({"schedule":"2 2 * * *"})"), utc);
    ASSERT_TRUE(kept_zone.has_value());
    EXPECT_EQ(diff_lines(utc, *kept_zone),
              std::vector<std::string>{"schedule: `1 1 * * *` UTC → `2 2 * * *` UTC"});
    auto same_zone = read_patch(j(R"({"timezone":"utc"})"), utc);
    ASSERT_TRUE(same_zone.has_value());
    EXPECT_TRUE(same_zone->empty());
    // For a kind that is not known there is no list of payload fields to check against, so only
    // the edits common to all tasks are allowed.
    auto other_kind = read_patch(j(R"({"url":"http://x"})"), utc);
    ASSERT_FALSE(other_kind.has_value());
    EXPECT_EQ(other_kind.error().message(),
              "\"url\" can't be changed on a weird task — only its name, schedule and timeout can");
    auto timeout_only = read_patch(j(R"({"timeout_minutes":2})"), utc);
    EXPECT_EQ(diff_lines(utc, *timeout_only), std::vector<std::string>{"timeout: none → 2 min"});

    const auto no_cron = doc_of(
        R"({"schema_version":1,"id":"t","name":"Hooked","kind":"shell","payload":{},"execution":{},)"
        R"("triggers":[{"type":"webhook","slug":"s"}],"enabled":true,)"
        R"("origin":{"created_by":"u","created_at":"2025-03-01T10:00:00Z"}})");
    // A zone lives on the cron trigger, so a task fired only by a webhook has nowhere to store it
    // and the edit is refused, not dropped.
    auto no_clock = read_patch(j(R"({"timezone":"utc"})"), no_cron);
    ASSERT_FALSE(no_clock.has_value());
    EXPECT_EQ(no_clock.error().message(),
              "\"Hooked\" has no schedule, so it has no clock to change — give a schedule too");

    // Unlike cut, the shortening here gives no count, and its limit is 160 bytes. Strings appear
    // without quotes, other values as JSON.
    EXPECT_EQ(shown(Json(std::string(161, 'p'))), std::string(160, 'p') + "…");
    EXPECT_EQ(shown(Json(std::string(160, 'p'))), std::string(160, 'p'));
    EXPECT_EQ(shown(Json{{"a", 1}}), "{\"a\":1}");
}

TEST(ProposeTest, KindFieldsPayloadAndProposer) {
    // Values are trimmed, and a blank one counts as not given. That is why the blank "command" is
    // not refused here, although it belongs to shell tasks.
    auto fields = kind_fields(j(R"({"prompt":"  p ","model":"m","command":"  "})"), "agent");
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(*fields, j(R"({"model":"m","prompt":"p"})"));
    auto stray = kind_fields(j(R"({"url":"u"})"), "shell");
    ASSERT_FALSE(stray.has_value());
    EXPECT_EQ(stray.error().message(), "\"url\" belongs to api tasks, not shell ones");
    auto kind = kind_fields(j(R"({})"), "flow");
    EXPECT_EQ(kind.error().message(),
              "kind \"flow\" can't be proposed — use \"agent\", \"shell\" or \"api\"");

    // The stored names differ from the parameter names: "body" becomes "value" and "command"
    // becomes "cmd". The method is put in capitals, and the body stays a string even when it looks
    // like JSON.
    EXPECT_EQ(payload_of("api", j(R"({"url":"u","method":"post","body":"{}"})")),
              j(R"({"url":"u","method":"POST","value":"{}"})"));
    EXPECT_EQ(payload_of("shell", j(R"({"command":"c"})")), j(R"({"cmd":"c"})"));

    tools::ExecutionContext ctx("/w");
    EXPECT_EQ(proposer(ctx), "agent");
    ctx.task_id = "t9";
    EXPECT_EQ(proposer(ctx), "task:t9");
    // An empty agent id counts as none, so the task is still named. A real one takes precedence
    // over the task id.
    ctx.agent_id = "";
    EXPECT_EQ(proposer(ctx), "task:t9");
    ctx.agent_id = "a1";
    EXPECT_EQ(proposer(ctx), "agent:a1");

    Asked asked;
    asked.kind = "api";
    asked.fields = j(R"({"url":"http://x"})");
    EXPECT_EQ(asked.what_it_runs(), "http://x");
    // Without a URL the method is all there is to show, and it is put in capitals as in the
    // payload.
    asked.fields = j(R"({"method":"get"})");
    EXPECT_EQ(asked.what_it_runs(), "GET");
}

}  // namespace
}  // namespace kestrova::tasks
