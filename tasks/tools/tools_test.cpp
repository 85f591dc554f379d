// The five task tools end to end: the fake cloud (the API base fixed once for this program) and a
// fake tasks daemon, both on loopback.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_tools/executor/context.h"
#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/families.h"
#include "agent_tools/libraries/cloud/exchange.h"
#include "platform/json.h"
#include "tasks/tools/change.h"
#include "tasks/tools/get.h"
#include "tasks/tools/list.h"
#include "tasks/tools/propose.h"
#include "tasks/tools/register.h"
#include "tasks/tools/run.h"
#include "testing/cloud_home.h"
#include "testing/http_server.h"

namespace kestrova::tasks {
namespace {

using namespace std::chrono_literals;

// This one server is shared by the tests of the program, so its scripted answers and recorded
// requests outlive a single test. Tests therefore script the answers they rely on and count
// requests from their own start.
auto& g_env = testing::add_cloud_environment<testing::LoopbackServer>("UTC0");

Json j(const char* text) {
    return Json::parse(text);
}

// Returns the query still percent-encoded, as it was sent, or an empty string when the target has
// none.
std::string query_of(const testing::RecordedRequest& r) {
    const auto q = r.target.find('?');
    return q == std::string::npos ? std::string() : r.target.substr(q + 1);
}

// 2025-01-01T00:00:00.250Z
const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1735689600250));

// The tasks daemon: what GET lists, what validation answers, and every document stored.
class FakeDaemon {
  public:
    // The handlers run on the server's threads and read the fields at the time of the request, so
    // a test can change listing or problems between two calls without registering a route again.
    FakeDaemon() {
        server.route("GET", "/api/tasks", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mu);
            res.set_content(listing, "application/json");
        });
        server.route("POST", "/api/tasks/validate",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         // Several proposals may be checked at once, as in the many-threads test,
                         // and push_back on a shared vector needs the lock.
                         std::lock_guard lock(mu);
                         validated.push_back(req.body);
                         res.set_content(problems, "application/json");
                     });
        EXPECT_TRUE(server.start());
    }
    // A successful proposal also lists and validates; keeping just the PUT requests lets a test
    // count what was stored.
    std::vector<testing::RecordedRequest> puts() const {
        std::vector<testing::RecordedRequest> out;
        for (auto& r : server.requests()) {
            if (r.method == "PUT") out.push_back(r);
        }
        return out;
    }
    // Hands the tools this server's address and a clock that stands still, which makes times and
    // ids made from the time exact: the change request below is always cr-1735689600250.
    TaskSeams seams() const {
        return TaskSeams{server.base_url(), [] { return kNow; }};
    }

    testing::LoopbackServer server;
    std::mutex mu;
    // By default the daemon holds no tasks and finds nothing wrong, so a test sets only the field
    // it is about.
    std::string listing = "[]";
    std::string problems = R"({"problems":[]})";
    std::vector<std::string> validated;
};

class TaskToolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_env.home().set_token("tok");
        tools::set_timeouts({20s, 20s});
        // Marks where this test's requests begin in the shared cloud server's record;
        // cloud_requests cuts off all before it.
        before_ = g_env.server().request_count();
        // These two come back in stored documents as "conv-1" and "agent:a7".
        ctx_.conversation_id = "conv-1";
        ctx_.agent_id = "a7";
        daemon_.server.route(
            "PUT", "/api/tasks/",
            [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    }
    std::vector<testing::RecordedRequest> cloud_requests() const {
        auto all = g_env.server().requests();
        // Index 0 of the result is the first request of the current test, whichever tests ran
        // earlier. The cast is there because iterator offsets are signed.
        return {all.begin() + static_cast<std::ptrdiff_t>(before_), all.end()};
    }
    void store_ok(const std::string& id) {
        // Registers the exact id a test expects to be chosen.
        daemon_.server.respond("PUT", "/api/tasks/" + id, testing::ScriptedResponse::text(204, ""));
    }
    std::string err(const tools::ToolResult<Json>& r) {
        EXPECT_FALSE(r.has_value());
        // On an unexpected success there is no error to read, so a marker text is returned and the
        // caller's comparison fails legibly.
        return r ? std::string("(succeeded)") : r.error().to_string();
    }

    // The working directory doubles as the project: tasks scoped to /w/app are the ones shown by
    // default.
    tools::ExecutionContext ctx_{"/w/app"};
    FakeDaemon daemon_;

  private:
    std::size_t before_ = 0;
};

// ---- list_tasks ----

TEST_F(TaskToolsTest, ListTasksShowsThisProjectsTasksWithTheirLastRun) {
    // Five entries, each for one rule. The first belongs to this project despite its trailing
    // slash, the second to another; the third has no document and is left out of both counts; the
    // fourth lacks an id and a name; the fifth is archived and has no scope, which makes it
    // global. That gives 3 shown and 1 elsewhere.
    g_env.server().respond("GET", "/api/v1/tasks",
                           testing::ScriptedResponse::json(200, R"({"tasks":[
        {"doc":{"id":"t1","name":"Build","kind":"shell","enabled":true,"scope":{"project":"/w/app/"},
                "triggers":[{"type":"cron","expr":"0 6 * * *","tz":"utc"}],
                "change_request":{"status":"pending","change":{"action":"disable"},"by":"agent:a7"}}},
        {"doc":{"id":"t2","name":"Other","kind":"shell","scope":{"project":"/w/other"}}},
        {"nodoc":1},
        {"doc":{"kind":"api","proposal":{"by":"x"}}},
        {"doc":{"id":"t4","name":"Broken","kind":"agent","archived_at":"2025-01-01T00:00:00Z","proposal":{}}}]})"));
    g_env.server().route(
        "GET", "/api/v1/tasks/runs", [](const httplib::Request& req, httplib::Response& res) {
            // One task's runs fail, one has a run inside an object's "runs", and the rest get a
            // bare empty array, so both accepted shapes are read.
            const std::string id = req.get_param_value("task_id");
            if (id == "t4") {
                res.status = 500;
                res.set_content(R"({"detail":"runs down"})", "application/json");
            } else if (id == "t1") {
                res.set_content(
                    R"({"runs":[{"id":"run-1","started_at":"2025-01-01T06:00:00Z","state":{"state":"succeeded"},"fired_by":{"source":"cron","cause":{"type":"cron"}}}]})",
                    "application/json");
            } else {
                res.set_content("[]", "application/json");
            }
        });
    // The negative total for t4 leaves its entry without a history line. The row for "?" matches
    // the placeholder shown for the task without an id, which thus gets 2 runs, and a missing
    // "executed" reads as 0.
    g_env.server().respond(
        "GET", "/api/v1/tasks/runs/stats",
        testing::ScriptedResponse::json(200, R"([{"task_id":"t1","total":5,"executed":4},
                                                   {"task_id":"t4","total":-1},
                                                   {"task_id":"?","total":2}])"));
    ListTasksTool tool;
    // The text "true" is not the boolean, so the list stays limited to this project.
    auto r = tool.execute(j(R"({"all":"true"})"), ctx_);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // The failed run request for t4 is reported inside that task's entry; the other entries and
    // the call as a whole still succeed.
    EXPECT_EQ((*r)["text"],
              "3 tasks for this project and global; 1 more in other projects (all: true lists "
              "them):\n"
              "\n• Build (id t1) — shell, on, project app\n  fires: cron `0 6 * * *` UTC\n"
              "  waiting for the user's decision: disable, asked by agent:a7\n"
              "  last run: run-1 — 2025-01-01 06:00, succeeded, on schedule\n"
              "  history: 5 runs, 4 of them executed\n"
              "\n• ? (id ?) — api, proposed, waiting for the user's approval, global\n"
              "  fires: by hand only\n  last run: it has never run\n"
              "  history: 2 runs, 0 of them executed\n"
              "\n• Broken (id t4) — agent, archived, global\n  fires: by hand only\n"
              "  last run: could not be read (Internal error: read the runs: runs down)\n");
    // The documents, one run request per task with an id (none for the task without), the stats.
    auto sent = cloud_requests();
    ASSERT_EQ(sent.size(), 4u);
    // A limit of 1 is enough, since the list shows just the latest run.
    EXPECT_EQ(sent[1].target, "/api/v1/tasks/runs?task_id=t1&limit=1");
    EXPECT_EQ(sent[2].target, "/api/v1/tasks/runs?task_id=t4&limit=1");
    EXPECT_EQ(sent[3].path, "/api/v1/tasks/runs/stats");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");

    // With the real boolean the count is 4: the three from before and the one in the other
    // project. The entry without a document is still not counted.
    auto everything = tool.execute(j(R"({"all":true})"), ctx_);
    ASSERT_TRUE(everything.has_value());
    EXPECT_TRUE((*everything)["text"].get<std::string>().starts_with("4 tasks on the account:\n"));
}

TEST_F(TaskToolsTest, ListTasksHeadsAndTheEmptyAccount) {
    ListTasksTool tool;
    // The listing is accepted as a bare array too, not only under "tasks" as in the test above.
    g_env.server().respond("GET", "/api/v1/tasks", testing::ScriptedResponse::json(200, "[]"));
    auto empty = tool.execute(j(R"({"all":true})"), ctx_);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ((*empty)["text"], "The user has no tasks yet. They are made in the Task Manager.");

    g_env.server().respond("GET", "/api/v1/tasks/runs", testing::ScriptedResponse::json(200, "[]"));
    // The stats stay broken for the listings that follow, yet these succeed: history is an extra,
    // not a condition.
    g_env.server().respond("GET", "/api/v1/tasks/runs/stats",
                           testing::ScriptedResponse::json(500, "{}"));
    g_env.server().respond(
        "GET", "/api/v1/tasks",
        testing::ScriptedResponse::json(200, R"([{"doc":{"id":"a","scope":{"project":"/x"}}},
                                                  {"doc":{"id":"b","scope":{"project":"/y"}}}])"));
    // Both tasks belong to other projects, so the heading alone is printed, with 0 here and 2
    // elsewhere.
    auto none = tool.execute(Json::object(), ctx_);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ((*none)["text"],
              "0 tasks for this project and global; 2 more in other projects (all: true lists "
              "them):\n");
    // A task without a scope is global and therefore counted here. The heading turns singular, and
    // the part about other projects disappears when there are none.
    g_env.server().respond(
        "GET", "/api/v1/tasks",
        testing::ScriptedResponse::json(200, R"([{"doc":{"id":"a","name":"A"}}])"));
    auto one = tool.execute(Json::object(), ctx_);
    ASSERT_TRUE(one.has_value());
    EXPECT_TRUE(
        (*one)["text"].get<std::string>().starts_with("1 task for this project and global:\n"));

    // Without the documents there is nothing to show, so this failure, unlike one of runs or
    // stats, ends the call. The empty body leaves just the status to report.
    g_env.server().respond("GET", "/api/v1/tasks", testing::ScriptedResponse::json(503, ""));
    EXPECT_EQ(err(tool.execute(Json::object(), ctx_)),
              "Internal error: list the tasks: HTTP 503 Service Unavailable");
}

// ---- get_task ----

TEST_F(TaskToolsTest, GetTaskFindsByNameAndReadsFiveRuns) {
    GetTaskTool tool;
    // Blank, not a text and missing are all the same mistake and get the same answer.
    for (const char* params : {R"({"task":"   "})", R"({"task":5})", R"({})"}) {
        EXPECT_EQ(err(tool.execute(j(params), ctx_)),
                  "Invalid argument: a \"task\" argument (its id or name) is required");
    }
    // The argument is checked before the network is touched.
    EXPECT_TRUE(cloud_requests().empty());

    // The first document has a payload key beside the command, to show that its value is masked.
    // It has no "enabled" either, which reads as off.
    g_env.server().respond("GET", "/api/v1/tasks", testing::ScriptedResponse::json(200, R"([
        {"doc":{"id":"t1","name":"Nightly build","kind":"shell","payload":{"cmd":"make","secret":"s"}}},
        {"doc":{"name":"No id","kind":"shell"}}])"));
    g_env.server().respond(
        "GET", "/api/v1/tasks/runs",
        testing::ScriptedResponse::json(
            200, R"([{"id":"run-2","state":{"state":"failed","exit_code":1}}])"));
    g_env.server().respond(
        "GET", "/api/v1/tasks/runs/stats",
        testing::ScriptedResponse::json(200, R"({"stats":[{"task_id":"t1","total":1}]})"));
    // The name matches after trimming and without regard to case.
    auto r = tool.execute(j(R"({"task":" NIGHTLY BUILD "})"), ctx_);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // The run has neither a start time nor a cause, so their places stay empty between the commas.
    // The history count comes from rows wrapped in "stats", whereas the listing test above
    // supplies them as a bare array.
    EXPECT_EQ((*r)["text"],
              "Task Nightly build (id t1) — shell, off, global\n"
              "Fires: by hand only\nRuns with no folder set\nCommand: make\n"
              "Payload: {\"secret\":\"«hidden»\"}\n"
              "History: 1 runs, 0 of them executed\n"
              "Last runs, newest first:\n  run-2 — , failed (exit 1), \n"
              "read_task_run shows what a run did, step by step.");
    // Request 0 was the listing that turned the name into an id; the runs are then asked for by
    // that id, five at most.
    EXPECT_EQ(cloud_requests()[1].target, "/api/v1/tasks/runs?task_id=t1&limit=5");

    // A task without an id is never asked about: it has never run.
    const std::size_t before = cloud_requests().size();
    auto no_id = tool.execute(j(R"({"task":"no id"})"), ctx_);
    ASSERT_TRUE(no_id.has_value());
    EXPECT_NE((*no_id)["text"].get<std::string>().find("It has never run.\n"), std::string::npos);
    auto sent = cloud_requests();
    // Just the listing and the stats were added, with no runs request between them.
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before].path, "/api/v1/tasks");
    EXPECT_EQ(sent[before + 1].path, "/api/v1/tasks/runs/stats");

    // An unknown name is an invalid argument and points to the tool that lists the valid ones.
    EXPECT_EQ(err(tool.execute(j(R"({"task":"missing"})"), ctx_)),
              "Invalid argument: no task has the id or name \"missing\" — list_tasks shows them "
              "(all: true for every project)");
}

// ---- read_task_run ----

TEST_F(TaskToolsTest, ReadTaskRunFindsTheRunAndReadsOnePage) {
    ReadTaskRunTool tool;
    // A blank text counts as not given, for the task and for the run alike.
    EXPECT_EQ(err(tool.execute(j(R"({"task":" ","run":""})"), ctx_)),
              "Invalid argument: name the task (its id or name) for its latest run, or give run: "
              "a run id");
    // No instant can be read from these: letters where the number belongs, another prefix, no
    // number at all, and one of twenty digits, more than 64 bits hold. Without an instant there is
    // no listing to search, so the answer comes without a request.
    for (const char* run : {"run-abc", "job-5", "run-", "run-99999999999999999999-x"}) {
        EXPECT_EQ(err(tool.execute(Json{{"run", run}}, ctx_)),
                  fmt::format("Invalid argument: no run \"{}\" on this account — get_task lists "
                              "a task's last runs",
                              run));
    }
    EXPECT_TRUE(cloud_requests().empty());

    g_env.server().respond(
        "GET", "/api/v1/tasks",
        testing::ScriptedResponse::json(200, R"([{"doc":{"id":"t1","name":"Build"}}])"));
    g_env.server().respond("GET", "/api/v1/tasks/runs", testing::ScriptedResponse::json(200, "[]"));
    // An empty list of runs is a normal answer of the cloud, but leaves no latest run to read, so
    // the caller is told so.
    EXPECT_EQ(err(tool.execute(j(R"({"task":"Build"})"), ctx_)),
              "Invalid argument: task t1 has never run");

    // A run found through the listing before its own time; its id is one path segment.
    g_env.server().respond("GET", "/api/v1/tasks/runs",
                           testing::ScriptedResponse::json(200, R"({"runs":[{"id":"run-other"},
                        {"id":"run-1735689600000-a/b","task_id":"t1","task_name":"Build","state":{"state":"done"}}]})"));
    // The route is written with the decoded slash because the server matches decoded paths; the
    // target checked further down shows the encoded form.
    g_env.server().respond("GET", "/api/v1/tasks/runs/run-1735689600000-a/b/events",
                           testing::ScriptedResponse::json(
                               200, R"({"events":[{"seq":0,"event_type":"run_finished"}]})"));
    const std::size_t before = cloud_requests().size();
    // The spaces around the id are dropped, and -5 is raised to -1, which stands for reading from
    // the start.
    auto r = tool.execute(j(R"({"run":" run-1735689600000-a/b ","after_seq":-5})"), ctx_);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // The record has no start time or cause, so the second line keeps its empty places.
    EXPECT_EQ(
        (*r)["text"],
        "Run run-1735689600000-a/b of task Build (id t1) — done\nStarted , \n\n0 the run ended\n");
    auto sent = cloud_requests();
    ASSERT_EQ(sent.size(), before + 2);
    // 1735689600000 ms is 2025-01-01T00:00:00.000Z, and the bound lies one millisecond later. A
    // listing of runs before that instant can then still contain the run itself. The colons are
    // escaped in the query.
    EXPECT_EQ(query_of(sent[before]), "limit=20&before=2025-01-01T00%3A00%3A00.001Z");
    EXPECT_EQ(sent[before + 1].target,
              "/api/v1/tasks/runs/run-1735689600000-a%2Fb/events?after_seq=-1&limit=2000");

    // Both given: the task's last hundred runs first.
    g_env.server().respond("GET", "/api/v1/tasks/runs/run-other/events",
                           testing::ScriptedResponse::json(200, "[]"));
    // The id "run-other" carries no time and would be refused alone; with a task named, it is
    // looked up among that task's runs instead. A valid after_seq of 3 is sent unchanged.
    auto both = tool.execute(j(R"({"task":"t1","run":"run-other","after_seq":3})"), ctx_);
    ASSERT_TRUE(both.has_value()) << both.error().to_string();
    sent = cloud_requests();
    EXPECT_EQ(sent[sent.size() - 2].target, "/api/v1/tasks/runs?task_id=t1&limit=100");
    EXPECT_EQ(query_of(sent.back()), "after_seq=3&limit=2000");

    g_env.server().respond("GET", "/api/v1/tasks/runs/run-other/events",
                           testing::ScriptedResponse::json(404, R"({"detail":"expired"})"));
    // The run was found, so a failure to read its events is an internal error that carries the
    // cloud's detail and not an invalid argument.
    EXPECT_EQ(err(tool.execute(j(R"({"task":"t1","run":"run-other"})"), ctx_)),
              "Internal error: read the run's record: expired");
}

// ---- propose_task ----

TEST_F(TaskToolsTest, ProposeTaskStoresASwitchedOffProposal) {
    store_ok("nightly-test-run-3");
    // The name becomes nightly-test-run; that id is taken and so is the one ending in -2, which
    // leads to -3. The first entry has the same name but is no pending proposal, so it adds a note
    // to the answer and does not block.
    daemon_.listing = R"([{"id":"nightly-test-run","name":"Nightly test run"},
                          {"id":"nightly-test-run-2","name":"other","proposal":{"by":"x"}}])";
    ProposeTaskTool tool(daemon_.seams());
    // Padding and letter case are cleaned from the values. The blank prompt counts as absent; a
    // filled one would be refused for a shell task. Half a minute becomes 30 seconds.
    auto r = tool.execute(j(R"({"name":" Nightly test run ","kind":" Shell ","reason":"tests",
                               "command":" make test ","prompt":"  ","schedule":"0 2 * * *",
                               "timezone":"UTC","timeout_minutes":0.5})"),
                          ctx_);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // The keys are in sorted order, as nlohmann::json writes them, so the body can be compared as
    // text. The task is stored switched off, and both time stamps come from the fixed clock.
    const std::string stored =
        R"({"enabled":false,"execution":{"env":{},"overlap":"skip","timeout_secs":30,"workdir":"/w/app"},)"
        R"("id":"nightly-test-run-3","kind":"shell","name":"Nightly test run",)"
        R"("origin":{"created_at":"2025-01-01T00:00:00.250+00:00","created_by":"agent:a7"},)"
        R"("payload":{"cmd":"make test"},)"
        R"("proposal":{"by":"agent:a7","conversation_id":"conv-1","memory":false,)"
        R"("proposed_at":"2025-01-01T00:00:00.250+00:00","reason":"tests"},)"
        R"("schema_version":1,"scope":{"project":"/w/app"},)"
        R"("triggers":[{"expr":"0 2 * * *","type":"cron","tz":"utc"}]})";
    auto puts = daemon_.puts();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].target, "/api/tasks/nightly-test-run-3");
    EXPECT_EQ(puts[0].body, stored);
    ASSERT_EQ(daemon_.validated.size(), 1u);
    // What was checked is byte for byte what was stored, so the daemon's verdict applies to the
    // stored task.
    EXPECT_EQ(daemon_.validated[0], stored);
    EXPECT_EQ(*r,
              j(R"({"proposal":{"fires":"on schedule `0 2 * * *` UTC","kind":"shell","memory":false,
        "name":"Nightly test run","reason":"tests","runs":"make test","task_id":"nightly-test-run-3"},
        "text":"Proposed \"Nightly test run\" (id nightly-test-run-3) — a shell task, on schedule `0 2 * * *` UTC. It is waiting in the Task Manager for the user's approval and cannot run until they approve it. Tell the user what you proposed and why; they can approve or reject it on the card in this chat or in the Task Manager. Note: a task with this name already exists (id nightly-test-run) — say whether this one replaces it."})"));
}

TEST_F(TaskToolsTest, ProposeTaskIdsScopesAndApiTasks) {
    ProposeTaskTool tool(daemon_.seams());
    struct Case {
        const char* name;
        const char* id;
    };
    // A name without usable characters gets a fixed id. "VALIDATE" would give the path
    // /api/tasks/validate, which is the checking call, so it gets a prefix. Non-ASCII letters are
    // dropped or become separators. The long name is cut to 48 characters: 40 letters, the hyphen
    // and 7 more.
    const Case cases[] = {
        {"!!!", "proposed-task"},
        {"VALIDATE", "proposed-validate"},
        {"\xC3\x9Cn\xC3\xAF"
         "code!!",
         "n-code"},
        {"abcdefghijabcdefghijabcdefghijabcdefghij-abcdefghijabcdefghij",
         "abcdefghijabcdefghijabcdefghijabcdefghij-abcdefg"},
    };
    tools::ExecutionContext task_ctx("/w/app");
    // A call made from within a task run is signed "task:t-run" in place of an agent, and here has
    // no conversation to record.
    task_ctx.task_id = "t-run";
    for (const auto& c : cases) {
        store_ok(c.id);
        auto r = tool.execute(Json{{"name", c.name},
                                   {"kind", "api"},
                                   {"reason", "r"},
                                   {"url", "http://x"},
                                   {"scope", "global"},
                                   {"method", "post"}},
                              task_ctx);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
        EXPECT_EQ((*r)["proposal"]["task_id"], c.id);
        EXPECT_EQ((*r)["proposal"]["runs"], "POST http://x");
        const Json stored = Json::parse(daemon_.puts().back().body);
        // Global scope is stored as an empty object, and the working directory is null although
        // the context has one.
        EXPECT_EQ(stored["scope"], Json::object());
        EXPECT_TRUE(stored["execution"]["workdir"].is_null());
        // No timeout was given, so the default of 600 seconds applies.
        EXPECT_EQ(stored["execution"]["timeout_secs"], 600);
        EXPECT_EQ(stored["payload"], j(R"({"method":"POST","url":"http://x"})"));
        EXPECT_EQ(stored["proposal"]["by"], "task:t-run");
        EXPECT_TRUE(stored["proposal"]["conversation_id"].is_null());
        EXPECT_EQ(stored["triggers"], Json::array());
    }

    store_ok("agent-job");
    // "NEW" is accepted in any case, but a timeout given as text is not read as a number: the
    // stored value is the default 600 and not 300.
    auto memory = tool.execute(j(R"({"name":"agent job","kind":"agent","reason":"r","memory":"NEW",
                                    "timeout_minutes":"5","prompt":"go"})"),
                               ctx_);
    ASSERT_TRUE(memory.has_value()) << memory.error().to_string();
    EXPECT_TRUE((*memory)["text"].get<std::string>().ends_with(
        "by hand only. It is waiting in the Task Manager for the user's approval and cannot run "
        "until they approve it. Tell the user what you proposed and why; they can approve or "
        "reject it on the card in this chat or in the Task Manager. It asks for its own memory, "
        "made when the user approves."));
    const Json stored = Json::parse(daemon_.puts().back().body);
    EXPECT_EQ(stored["proposal"]["memory"], true);
    EXPECT_EQ(stored["execution"]["timeout_secs"], 600);
}

TEST_F(TaskToolsTest, ProposeTaskRefusals) {
    ProposeTaskTool tool(daemon_.seams());
    // Some rows pin down how input is read before it is judged: "Global" is refused since scope is
    // compared exactly, while memory is put in lower case first, so "Some" is quoted as "some".
    // The timeout of 0.005 minutes comes to 0.3 seconds, less than one whole second, unlike the
    // 0.5 minutes accepted above.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"kind":"shell","reason":"r"})", "\"name\" is required"},
        {R"({"name":"n","kind":"shell","reason":" "})", "\"reason\" is required"},
        {R"({"name":"n","reason":"r"})", "\"kind\" is required"},
        {R"({"name":"n","kind":"flow","reason":"r"})",
         "kind \"flow\" can't be proposed — use \"agent\", \"shell\" or \"api\""},
        {R"({"name":"n","kind":"shell","reason":"r","prompt":"p"})",
         "\"prompt\" belongs to agent tasks, not shell ones"},
        {R"({"name":"n","kind":"shell","reason":"r","scope":"Global"})",
         "scope \"Global\" — use \"project\" or \"global\""},
        {R"({"name":"n","kind":"shell","reason":"r","memory":"new"})",
         "memory is for agent tasks — a shell task has none"},
        {R"({"name":"n","kind":"agent","reason":"r","memory":"Some"})",
         "memory \"some\" — use \"new\", or omit it for none"},
        {R"({"name":"n","kind":"shell","reason":"r","timeout_minutes":0})",
         "timeout_minutes 0 — give 1 to 1440"},
        {R"({"name":"n","kind":"shell","reason":"r","timeout_minutes":1441})",
         "timeout_minutes 1441 — give 1 to 1440"},
        {R"({"name":"n","kind":"shell","reason":"r","timeout_minutes":-2.5})",
         "timeout_minutes -2.5 — give 1 to 1440"},
        {R"({"name":"n","kind":"shell","reason":"r","timeout_minutes":0.005})",
         "timeout_minutes 0.005 — give 1 to 1440"},
        {R"({"name":"n","kind":"shell","reason":"r","timezone":"cet"})",
         "timezone \"cet\" — use \"local\" or \"utc\""},
    };
    for (const auto& [params, text] : cases) {
        EXPECT_EQ(err(tool.execute(j(params), ctx_)), std::string("Invalid argument: ") + text)
            << params;
    }
    // None of the refusals cost a request: arguments are settled before the daemon is asked for
    // its list.
    EXPECT_EQ(daemon_.server.request_count(), 0u);

    // Both entries match the name, the second after trimming and ignoring case. With the entry
    // whose id is a number in front, the proposal goes through; with the second alone, it is
    // refused as already waiting.
    daemon_.listing =
        R"([{"id":5,"name":"dup","proposal":{}},{"id":"d1","name":" DUP ","proposal":{}}])";
    store_ok("dup");
    EXPECT_TRUE(tool.execute(j(R"({"name":"dup","kind":"shell","reason":"r"})"), ctx_).has_value());
    daemon_.listing = R"([{"id":"d1","name":" DUP ","proposal":{}}])";
    EXPECT_EQ(err(tool.execute(j(R"({"name":"dup","kind":"shell","reason":"r"})"), ctx_)),
              "Invalid argument: you already proposed a task named \"dup\" (id d1) and it is "
              "still waiting for the user's approval — don't propose it again; tell the user it "
              "is waiting");

    // The duplicate is cleared from the listing so that the call gets as far as validation, whose
    // findings are then quoted line by line. The empty entry becomes "task: ?".
    daemon_.listing = "[]";
    daemon_.problems =
        R"({"problems":[{"field":"payload","message":"runner error: no command"},{}]})";
    const std::size_t puts = daemon_.puts().size();
    EXPECT_EQ(err(tool.execute(j(R"({"name":"n","kind":"shell","reason":"r"})"), ctx_)),
              "Invalid argument: nothing was proposed — the task could not run as written:\n"
              "payload: no command\ntask: ?\nFix these and propose again.");
    // Problems found by the daemon stop the call before the PUT.
    EXPECT_EQ(daemon_.puts().size(), puts);

    ProposeTaskTool no_daemon(
        TaskSeams{"http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()),
                  [] { return kNow; }});
    // The label in this text is that of the listing, so reading the existing tasks is the step
    // that fails first.
    EXPECT_TRUE(err(no_daemon.execute(j(R"({"name":"n","kind":"shell","reason":"r"})"), ctx_))
                    .starts_with("Internal error: read the Task Manager: the Task Manager service "
                                 "is not running on this machine ("));
}

// ---- propose_task_change ----

// A document as the daemon keeps it, with keys the records do not know, a local clock written
// out, null optionals and an offset time: all of it must come back untouched.
constexpr const char* kDaemonDoc =
    R"({"schema_version":2,"id":"t1","name":"Nightly","kind":"shell","payload":{"cmd":"make","z":[1,{"b":null}]},)"
    R"("execution":{"workdir":null,"timeout_secs":600,"future":"kept"},"runner_hint":{"x":1},)"
    R"("triggers":[{"type":"cron","expr":"0 6 * * *","tz":"local"},{"type":"event","topic":"push","note":"n"}],)"
    R"("enabled":true,"archived_at":null,"proposal":null,)"
    R"("change_request":{"id":"cr-1","by":"u","proposed_at":"2024-01-01T00:00:00+02:00","change":{"action":"enable"},"status":"rejected"},)"
    R"("origin":{"created_by":"user","created_at":"2024-05-01T10:00:00+02:00"}})";

// Separates what is checked from what is stored: the edit is applied to a copy for validation,
// while the stored document differs from the listed one in its change request alone.
TEST_F(TaskToolsTest, ChangeRequestIsStoredInTheDaemonsOwnDocument) {
    store_ok("t1");
    daemon_.listing = std::string("[") + kDaemonDoc + "]";
    ProposeTaskChangeTool tool(daemon_.seams());
    // The task is found by name in another case. The new name equals the present one, so it is no
    // change and does not appear in the patch below.
    auto r = tool.execute(j(R"({"task":"nightly","change":"edit","reason":" faster ",
                               "command":"make -j8","timeout_minutes":90,"name":"Nightly"})"),
                          ctx_);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();

    auto puts = daemon_.puts();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].target, "/api/tasks/t1");
    // The expectation starts from the daemon's own text, so a lost unknown key, a dropped null or
    // a rewritten time offset would show up in the comparison. The earlier, rejected request is
    // replaced as a whole.
    Json expected = Json::parse(kDaemonDoc);
    expected["change_request"] = j(
        R"({"by":"agent:a7","change":{"action":"edit","patch":{"payload":{"cmd":"make -j8"},"timeout_secs":5400}},)"
        R"("conversation_id":"conv-1","id":"cr-1735689600250","proposed_at":"2025-01-01T00:00:00.250Z",)"
        R"("reason":"faster","status":"pending"})");
    // Both sides go through the same dump, which makes the order of keys equal and leaves only
    // real differences.
    EXPECT_EQ(puts[0].body, platform::json::dump(expected));

    // The daemon checked the edited task; the stored one is unedited.
    ASSERT_EQ(daemon_.validated.size(), 1u);
    // The checked copy is rebuilt from the fields the program knows, which is why "future" is
    // absent from it. Storing that copy would lose the daemon's own data.
    const Json checked = Json::parse(daemon_.validated[0]);
    EXPECT_EQ(checked["payload"]["cmd"], "make -j8");
    EXPECT_EQ(checked["execution"]["timeout_secs"], 5400);
    EXPECT_FALSE(checked["execution"].contains("future"));

    EXPECT_EQ(
        *r,
        j(R"({"change":{"action":"edit","lines":["cmd: make → make -j8","timeout: 10 min → 90 min"],
        "reason":"faster","request_id":"cr-1735689600250","task_id":"t1","task_name":"Nightly"},
        "text":"Asked to edit \"Nightly\" (id t1). Nothing changes until the user approves — on the card in this chat or in the Task Manager; until then the task runs as it is. Tell the user what you asked for and why."})"));
}

TEST_F(TaskToolsTest, ChangeWordsAndRefusals) {
    store_ok("t1");
    ProposeTaskChangeTool tool(daemon_.seams());
    auto listing_with = [&](const char* extra) {
        Json doc = Json::parse(kDaemonDoc);
        // A merge patch overwrites the named keys and keeps the rest:
        // {"change_request":{"status":"pending"}} alters the status of the existing request and
        // leaves its id and change alone. An empty patch yields the document as it stands.
        doc.merge_patch(Json::parse(extra));
        daemon_.listing = Json::array({doc}).dump();
    };
    struct Case {
        const char* doc_patch;
        const char* change;
        const char* outcome;  // the action word, or the refusal
    };
    // Spaces around the word and its case do not matter, and "run", "run now" and "run_now" mean
    // the same, but "run-now" does not. An archived task may still be deleted, though not run. An
    // open proposal or a pending request blocks even deletion, while a decided request does not.
    const Case cases[] = {
        {"{}", " Disable ", "switch off"},
        {"{}", " RUN NOW ", "run now"},
        {"{}", "run", "run now"},
        {"{}", "run_now", "run now"},
        {"{}", "delete", "delete"},
        {R"({"enabled":false})", "enable", "switch on"},
        {"{}", "run-now",
         "Invalid argument: change \"run-now\" — use \"edit\", \"enable\", \"disable\", "
         "\"delete\" or \"run_now\""},
        {"{}", "enable", "Invalid argument: \"Nightly\" is already on — nothing to ask for"},
        {R"({"enabled":false})", "disable",
         "Invalid argument: \"Nightly\" is already off — nothing to ask for"},
        {R"({"enabled":false})", "run",
         "Invalid argument: \"Nightly\" is off, so it could not run — propose \"enable\" instead"},
        {R"({"archived_at":"2025-01-01T00:00:00Z"})", "delete", "delete"},
        {R"({"archived_at":"2025-01-01T00:00:00Z"})", "run",
         "Invalid argument: \"Nightly\" is archived — the user put it away. Tell them; only they "
         "can restore it (Task Manager → Archived)"},
        {R"({"proposal":{"by":"a","proposed_at":"2025-01-01T00:00:00Z"}})", "delete",
         "Invalid argument: \"Nightly\" is still a proposal waiting for the user's approval — it "
         "can't be changed until they decide"},
        {R"({"change_request":{"status":"pending"}})", "delete",
         "Invalid argument: a change to \"Nightly\" is already waiting for the user's decision — "
         "don't ask again; tell the user it is waiting"},
        {R"({"change_request":{"status":"approved"}})", "delete", "delete"},
        {"{}", "edit",
         "Invalid argument: an edit needs at least one thing to change — name, schedule, "
         "timezone, timeout_minutes, or the kind's own fields"},
        {R"({"schema_version":-1})", "delete",
         "Internal error: read the task: the daemon's document did not parse: invalid value: "
         "integer `-1`, expected u32"},
    };
    for (const auto& c : cases) {
        // The fake daemon does not copy stored documents into its listing, so a request made in
        // one row cannot block the next.
        listing_with(c.doc_patch);
        auto r = tool.execute(Json{{"task", "t1"}, {"change", c.change}, {"reason", "why"}}, ctx_);
        // One column serves both outcomes because refusals open with the kind of error and cannot
        // be mistaken for an action word.
        if (r) {
            EXPECT_EQ((*r)["change"]["action"], c.outcome) << c.doc_patch << " " << c.change;
        } else {
            EXPECT_EQ(r.error().to_string(), c.outcome) << c.doc_patch << " " << c.change;
        }
    }

    // Back to the plain document, since the last row left an unreadable one in the listing.
    listing_with("{}");
    daemon_.problems = R"({"problems":[{"field":"triggers","message":"bad cron"}]})";
    const std::size_t puts = daemon_.puts().size();
    EXPECT_EQ(
        err(tool.execute(j(R"({"task":"t1","change":"edit","reason":"r","schedule":"x"})"), ctx_)),
        "Invalid argument: nothing was proposed — the task could not run with this edit:\n"
        "triggers: bad cron\nFix these and propose again.");
    // As with a new task, an edit that fails the check leaves nothing stored.
    EXPECT_EQ(daemon_.puts().size(), puts);
    // The daemon still reports a problem here, so this answer shows that the missing argument is
    // noticed earlier.
    EXPECT_EQ(err(tool.execute(j(R"({"task":"t1","reason":"r"})"), ctx_)),
              "Invalid argument: \"change\" is required");
}

// Tool objects are shared: calls on many threads at once answer independently.
TEST_F(TaskToolsTest, CallsOnManyThreadsAnswerIndependently) {
    g_env.server().respond(
        "GET", "/api/v1/tasks",
        testing::ScriptedResponse::json(
            200, R"([{"doc":{"id":"t1","name":"A"}},{"doc":{"id":"t2","name":"B"}}])"));
    g_env.server().respond("GET", "/api/v1/tasks/runs", testing::ScriptedResponse::json(200, "[]"));
    g_env.server().respond("GET", "/api/v1/tasks/runs/stats",
                           testing::ScriptedResponse::json(200, "[]"));
    daemon_.listing = "[]";
    store_ok("p");
    // One object of each kind is used by all the threads. Both are const, so the calls go through
    // the const execute.
    const GetTaskTool get_tool;
    const ProposeTaskTool propose_tool(daemon_.seams());
    std::vector<std::thread> threads;
    // All slots exist before the threads start and each thread writes its own, so no lock is
    // needed and the vector never reallocates.
    std::vector<std::string> answers(8);
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value, because the loop variable moves on while the thread
        // runs.
        threads.emplace_back([&, i] {
            tools::ToolResult<Json> r =
                i % 2 == 0
                    ? get_tool.execute(Json{{"task", i % 4 == 0 ? "A" : "B"}}, ctx_)
                    : propose_tool.execute(j(R"({"name":"p","kind":"shell","reason":"r"})"), ctx_);
            // Fourteen characters are just enough to tell the answers apart: "Task A (id t1)" has
            // that length, and so has the start of the proposal's text up to its parenthesis.
            answers[static_cast<std::size_t>(i)] =
                r ? (*r)["text"].get<std::string>().substr(0, 14) : r.error().to_string();
        });
    }
    // Every thread must have ended before the answers are read below.
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        const std::string want = i % 2 == 1   ? "Proposed \"p\" ("
                                 : i % 4 == 0 ? "Task A (id t1)"
                                              : "Task B (id t2)";
        EXPECT_EQ(answers[static_cast<std::size_t>(i)], want) << i;
    }
}

// ---- registration ----

class Impostor final : public tools::Tool {
  public:
    tools::ToolMetadata metadata() const override {
        // It takes the name of a real task tool under another category, so that registering the
        // real one must displace it.
        return tools::ToolMetadata{"get_task", "old", "other", {}};
    }
    [[nodiscard]] tools::ToolResult<Json> execute(Json,
                                                  const tools::ExecutionContext&) const override {
        return Json();
    }
};

TEST(TaskRegistrationTest, FiveToolsOfTheTasksCategory) {
    tools::ToolRegistry registry;
    // The impostor goes in first; were it to survive, the category check in the loop would fail on
    // "get_task".
    registry.register_tool(std::make_shared<Impostor>());
    register_task_tools(registry);
    auto tools = registry.list();
    std::vector<std::string> names;
    for (const auto& m : tools) {
        names.push_back(m.name);
        EXPECT_EQ(m.category, "tasks") << m.name;
    }
    std::sort(names.begin(), names.end());
    // Exactly five names, so the displaced tool did not leave a second "get_task" behind. They are
    // sorted first because order is not the subject here.
    EXPECT_EQ(names, (std::vector<std::string>{"get_task", "list_tasks", "propose_task",
                                               "propose_task_change", "read_task_run"}));

    tools::ToolExecutor executor =
        tools::workspace_executor(tools::ExecutionContext("/w"), nullptr);
    // The count and the names are taken before the task tools are added, as the state to compare
    // with afterwards.
    const std::size_t base = executor.registry.size();
    std::vector<std::string> workspace;
    for (const auto& m : executor.registry.list()) workspace.push_back(m.name);
    register_task_tools(executor.registry);
    EXPECT_EQ(executor.registry.size(), base + 5);
    // They join after the workspace families and leave every workspace tool in place.
    std::vector<std::string> kept;
    // With the task tools filtered out, the remaining names must equal the earlier list in order
    // as well as in content.
    for (const auto& m : executor.registry.list()) {
        if (m.category != "tasks") kept.push_back(m.name);
    }
    EXPECT_EQ(kept.size(), base);
    EXPECT_EQ(kept, workspace);
    const auto after = executor.registry.list();
    // Positions from the old size onward hold task tools, which proves that they were appended and
    // not mixed in.
    for (std::size_t i = base; i < after.size(); ++i) EXPECT_EQ(after[i].category, "tasks") << i;
}

}  // namespace
}  // namespace kestrova::tasks
