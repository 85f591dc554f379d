/*
 * Checks the tasks daemon client against a scripted HTTP server on loopback, looking both at what
 * the client returns and at the requests the server recorded. The fixture gives each test a fresh
 * server and a home directory holding a door token; tests then script an answer, make a call and
 * compare exact texts. Failures are covered from several sides: refusals with many kinds of body,
 * answers of the wrong shape, no listener at all, silence, a stalled body and a body without end.
 * The last of these runs in a child process so that its memory can be limited.
 */
#include "tasks/tools/tasksd.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_tools/libraries/cloud/exchange.h"
#include "platform/json.h"
#include "testing/cloud_home.h"
#include "testing/http_server.h"
#include "testing/memory_cap.h"

namespace kestrova::tasks {
namespace {

using namespace std::chrono_literals;

// The text ends at the open parenthesis because the reason after it comes from the transport and
// is not fixed here.
constexpr std::string_view kNotRunningTail =
    "the Task Manager service is not running on this machine (";

class TasksdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(daemon_.start());
        home_.point_at("http://127.0.0.1:1", 1);
        // The timeouts are not part of the fixture, and one test below shortens them, so they are
        // set again before each test.
        tools::set_timeouts({20s, 20s});
        write_token("door-1\n");
    }
    void write_token(std::string_view text) {
        // Binary mode and truncation put exactly the given bytes in the file, with nothing left of
        // a longer earlier token.
        const auto path = home_.dir() / ".kestrova" / "tasks" / "door-token";
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    void remove_token() {
        std::filesystem::remove(home_.dir() / ".kestrova" / "tasks" / "door-token");
    }
    std::string base() const { return daemon_.base_url(); }

    testing::CloudHome home_;
    testing::LoopbackServer daemon_;
};

// Checks the kind along with the text for each caller. EXPECT is used because gtest's ASSERT
// macros cannot return from a function with a result.
std::string failure_text(const tools::ToolError& e) {
    EXPECT_EQ(e.kind(), tools::ToolError::Kind::Internal);
    return e.message();
}

TEST_F(TasksdTest, ListSendsTheDoorTokenAndKeepsTheDaemonsOrder) {
    // The null between two objects shows that entries are passed on unfiltered, and "b" before "a"
    // that they are not sorted.
    daemon_.respond("GET", "/api/tasks",
                    testing::ScriptedResponse::json(200, R"([{"id":"b","x":1},null,{"id":"a"}])"));
    auto docs = list(base());
    ASSERT_TRUE(docs.has_value()) << docs.error().message();
    ASSERT_EQ(docs->size(), 3u);
    EXPECT_EQ((*docs)[0], Json::parse(R"({"id":"b","x":1})"));
    EXPECT_TRUE((*docs)[1].is_null());
    auto sent = daemon_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("x-kestrova-tasksd-token"), "door-1");
    // The cloud's credential has no place in a request to the daemon; only the door token may go
    // there.
    EXPECT_FALSE(sent[0].header("Authorization").has_value());
}

TEST_F(TasksdTest, TokenIsSentOnlyWhenItIsAValidHeaderValue) {
    // The first file holds the header name as well, and just the value after it is sent. UTF-8
    // bytes and an inner tab pass; 0x01 and 0x7F make the request go out without the header.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"x-kestrova-tasksd-token: \xC3\xA9t\xC3\xA9\n", "\xC3\xA9t\xC3\xA9"},
        {"a\tb\n", "a\tb"},
        {"bad\x01token\n", std::nullopt},
        {"bad\x7Ftoken\n", std::nullopt},
    };
    daemon_.respond("GET", "/api/tasks", testing::ScriptedResponse::json(200, "[]"));
    for (const auto& [file, sent_value] : cases) {
        write_token(file);
        // Requests pile up over the loop, so the count is taken before each call to prove that
        // exactly one was added, even when the token was unusable.
        const std::size_t before = daemon_.request_count();
        ASSERT_TRUE(list(base()).has_value());
        auto sent = daemon_.requests();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().header("x-kestrova-tasksd-token"), sent_value) << file;
    }
    // With no token file the request is still made, and the daemon's own 401 detail becomes the
    // error.
    remove_token();
    daemon_.respond("GET", "/api/tasks",
                    testing::ScriptedResponse::json(401, R"({"detail":"door token missing"})"));
    auto refused_call = list(base());
    ASSERT_FALSE(refused_call.has_value());
    EXPECT_EQ(failure_text(refused_call.error()), "read the Task Manager: door token missing");
    EXPECT_FALSE(daemon_.requests().back().header("x-kestrova-tasksd-token").has_value());
}

TEST_F(TasksdTest, RefusalsAreWordedFromTheDetailOrTheBody) {
    struct Case {
        int status;
        std::string body;
        std::string content_type;
        std::string text;
    };
    // Each text is what must follow the label. The 422 without a message falls back to the whole
    // body, while a null detail counts as present and reads "null". A body of mere whitespace is
    // treated like an empty one. The 302 and 300 rows show that redirects are refusals and are not
    // followed.
    const Case cases[] = {
        {401, R"({"detail":"who are you"})", "application/json", "who are you"},
        {422, R"({"detail":{"message":"bad doc","code":7}})", "application/json", "bad doc"},
        {422, R"({"detail":{"code":7}})", "application/json", R"({"detail":{"code":7}})"},
        {400, R"({"detail":["a",1]})", "application/json", R"(["a",1])"},
        {400, R"({"detail":null})", "application/json", "null"},
        {400, R"({"detail":12})", "application/json", "12"},
        {500, "", "text/plain", "HTTP 500 Internal Server Error"},
        {500, " \n\t ", "text/plain", "HTTP 500 Internal Server Error"},
        {500, "  daemon exploded\n", "text/plain", "daemon exploded"},
        {503, "<html>down</html>", "text/html", "<html>down</html>"},
        {599, "", "text/plain", "HTTP 599 <unknown status code>"},
        {302, "", "text/plain", "HTTP 302 Found"},
        {300, "", "text/plain", "HTTP 300 Multiple Choices"},
        {500, "broken \xFF byte", "text/plain", "broken \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        daemon_.respond("POST", "/api/tasks/validate",
                        testing::ScriptedResponse::text(c.status, c.body, c.content_type));
        auto r = validate(Json{{"id", "t"}}, base());
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_EQ(failure_text(r.error()), "check the task: " + c.text)
            << c.status << " " << c.body;
    }
}

TEST_F(TasksdTest, ValidateListsProblemsWithoutTheRunnersPrefix) {
    // Four entries for four paths: a doubled prefix, a message that is no text, an entry that is
    // no object, and a field that is no text. Each yields a line, with "task" or "?" standing in
    // for what could not be read.
    daemon_.respond("POST", "/api/tasks/validate",
                    testing::ScriptedResponse::json(200, R"({"problems":[
            {"field":"triggers","message":"runner error: runner error: bad cron"},
            {"message":5}, "odd", {"field":3,"message":"m"}]})"));
    const Json doc = Json{{"id", "t1"}, {"name", "N"}, {"payload", Json{{"b", 1}, {"a", 2}}}};
    auto problems = validate(doc, base());
    ASSERT_TRUE(problems.has_value()) << problems.error().message();
    EXPECT_EQ(*problems,
              (std::vector<std::string>{"triggers: bad cron", "task: ?", "task: ?", "task: m"}));
    auto sent = daemon_.requests().back();
    // The payload was built with b before a, but nlohmann::json keeps object keys sorted, so the
    // body is predictable to the byte.
    EXPECT_EQ(sent.body, R"({"id":"t1","name":"N","payload":{"a":2,"b":1}})");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");

    // All four parse as JSON yet hold no array of problems, which counts as having none.
    for (const char* body : {"{}", R"({"problems":null})", R"({"problems":"x"})", "[]"}) {
        daemon_.respond("POST", "/api/tasks/validate", testing::ScriptedResponse::json(200, body));
        auto none = validate(doc, base());
        ASSERT_TRUE(none.has_value()) << body;
        EXPECT_TRUE(none->empty()) << body;
    }
    daemon_.respond("POST", "/api/tasks/validate",
                    testing::ScriptedResponse::text(200, "not json"));
    auto bad = validate(doc, base());
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(failure_text(bad.error()).starts_with("check the task: "));
}

TEST_F(TasksdTest, ListOfAnythingButAnArrayFails) {
    // The array must be the top-level value: one wrapped in an object is not searched for, and the
    // error names the type that was found.
    daemon_.respond("GET", "/api/tasks", testing::ScriptedResponse::json(200, R"({"tasks":[]})"));
    auto r = list(base());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(failure_text(r.error()),
              "read the Task Manager: invalid type: map, expected a sequence");
    daemon_.respond("GET", "/api/tasks", testing::ScriptedResponse::json(200, "[1,"));
    auto broken = list(base());
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(failure_text(broken.error()).starts_with("read the Task Manager: "));
}

TEST_F(TasksdTest, PutEncodesTheIdAsOneSegmentAndNeverSendsWithoutOne) {
    // Routes match the decoded path; the raw target shows what went over the wire.
    daemon_.respond("PUT", "/api/tasks/a/b", testing::ScriptedResponse::text(204, ""));
    // Dots need no escaping by the general URL rules, but a bare ".." segment may be resolved as
    // the parent path, hence %2E%2E in the target below.
    daemon_.respond("PUT", "/api/tasks/..", testing::ScriptedResponse::text(204, ""));
    daemon_.respond("PUT", "/api/tasks/nightly",
                    testing::ScriptedResponse::text(200, "not even json"));
    for (const char* id : {"a/b", "..", "nightly"}) {
        auto r = put(Json{{"id", id}, {"name", "n"}}, base());
        EXPECT_TRUE(r.has_value()) << id << ": " << (r ? "" : r.error().message());
    }
    auto sent = daemon_.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].target, "/api/tasks/a%2Fb");
    EXPECT_EQ(sent[1].target, "/api/tasks/%2E%2E");
    EXPECT_EQ(sent[2].body, R"({"id":"nightly","name":"n"})");

    // In turn: no id, an empty id, an id that is a number, and a document that is no object.
    for (const Json& doc : {Json{{"name", "n"}}, Json{{"id", ""}}, Json{{"id", 5}}, Json("x")}) {
        auto r = put(doc, base());
        ASSERT_FALSE(r.has_value()) << doc.dump();
        EXPECT_EQ(failure_text(r.error()), "save the proposal: the task has no id");
    }
    // Still the three requests from above, so the four documents were stopped before anything was
    // sent.
    EXPECT_EQ(daemon_.request_count(), 3u);

    daemon_.respond("PUT", "/api/tasks/x",
                    testing::ScriptedResponse::json(409, R"({"detail":"busy"})"));
    auto refused_put = put(Json{{"id", "x"}}, base());
    ASSERT_FALSE(refused_put.has_value());
    EXPECT_EQ(failure_text(refused_put.error()), "save the proposal: busy");
}

TEST_F(TasksdTest, NoDaemonGivesTheNotRunningTextUnderEachLabel) {
    // Nothing listens on this port, so the connection itself fails and no status ever arrives.
    const std::string dead = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
    auto listed = list(dead);
    auto stored = put(Json{{"id", "t"}}, dead);
    auto checked = validate(Json{{"id", "t"}}, dead);
    ASSERT_FALSE(listed.has_value());
    ASSERT_FALSE(stored.has_value());
    ASSERT_FALSE(checked.has_value());
    const std::pair<std::string, tools::ToolError> calls[] = {
        {"read the Task Manager", listed.error()},
        {"save the proposal", stored.error()},
        {"check the task", checked.error()},
    };
    for (const auto& [label, error] : calls) {
        const std::string text = failure_text(error);
        EXPECT_TRUE(text.starts_with(label + ": " + std::string(kNotRunningTail))) << text;
        EXPECT_TRUE(text.ends_with(") — tell the user the task could not be proposed until it is"))
            << text;
    }
}

TEST_F(TasksdTest, SlowDaemonAndStalledBody) {
    // Short against the daemon's minute of silence, long enough that a daemon which answers at
    // once is heard on a machine slowed by the sanitizers and a full test run.
    tools::set_timeouts({2s, 2s});
    // The answer would be fine if it came; only its delay of 60 s against a 2 s timeout makes the
    // call fail, with the same text as a refused connection.
    auto slow = testing::ScriptedResponse::json(200, "[]");
    slow.delay = 60s;
    daemon_.respond("GET", "/api/tasks", slow);
    auto r = list(base());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(failure_text(r.error()).starts_with("read the Task Manager: " +
                                                    std::string(kNotRunningTail)));

    // A 2xx whose body stalls counts as an empty body: the put is done (its body is not read),
    // the validation cannot read its answer.
    auto stalled = testing::ScriptedResponse::stream({{"{", 0ms}, {"}", 60s}}, "application/json");
    daemon_.respond("PUT", "/api/tasks/t", stalled);
    EXPECT_TRUE(put(Json{{"id", "t"}}, base()).has_value());
    daemon_.respond("POST", "/api/tasks/validate", stalled);
    auto v = validate(Json{{"id", "t"}}, base());
    ASSERT_FALSE(v.has_value());
    // The expected reason is taken from the parser itself, so the test does not depend on its
    // wording.
    EXPECT_EQ(failure_text(v.error()), "check the task: " + platform::json::parse("").error());
}

// An answer of the daemon is kept up to 64 MiB: one that goes on without end is refused with a
// text naming the cap (the daemon is running; its answer is too long). Read in a child whose
// address space may grow by 224 MiB (the cap, its copy while it grows, the client's threads and
// arenas), from a daemon offering 256 MiB.
TEST_F(TasksdTest, EndlessAnswerStopsAtTheCap) {
    if (testing::kSanitized) GTEST_SKIP() << "the sanitizers reserve their own memory";
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // Shared ownership lets the handler, which stays registered in the fixture's server, keep both
    // objects after this function's locals are gone. The counter is atomic because the server's
    // thread adds to it while the test reads it.
    auto piece = std::make_shared<const std::string>(kMiB, ' ');
    auto sent = std::make_shared<std::atomic<std::size_t>>(0);
    daemon_.route("GET", "/api/tasks",
                  [piece, sent](const httplib::Request&, httplib::Response& res) {
                      res.set_chunked_content_provider(
                          "application/json", [piece, sent](std::size_t, httplib::DataSink& sink) {
                              // The end is finite, 256 pieces of 1 MiB, so a client that ignored
                              // the cap would finish and fail the test instead of hanging it.
                              if (*sent >= 256 * kMiB) {
                                  sink.done();
                                  return true;
                              }
                              // A failed write means the client has hung up; returning false ends
                              // the transfer.
                              if (!sink.write(piece->data(), piece->size())) return false;
                              *sent += piece->size();
                              return true;
                          });
                  });
    const std::string url = base();
    // The child can only hand back text and an exit status, so the call's outcome is turned into a
    // string there and judged here.
    const auto answer = testing::answer_in_child_with_memory_cap(224 * kMiB, [&] {
        auto r = list(url);
        return r ? std::string("listed") : r.error().message();
    });
    ASSERT_TRUE(WIFEXITED(answer.status)) << answer.how_it_ended();
    const std::string& said = answer.said;
    EXPECT_EQ(said, "read the Task Manager: the answer is larger than 64 MiB");
    // Less than the full offer was sent, so the client stopped reading early and did not merely
    // discard the excess.
    EXPECT_LT(sent->load(), 256 * kMiB);
}

TEST(TasksdHeaderValueTest, ControlBytesOtherThanTabAreRefused) {
    EXPECT_TRUE(is_header_value("abc\t\xC3\xA9 ~"));
    EXPECT_TRUE(is_header_value(""));
    // The length is given because the list contains a zero byte, which would otherwise end the
    // string after "\r\n".
    for (char c : std::string("\r\n\0\x01\x1F\x7F", 6)) {
        EXPECT_FALSE(is_header_value(std::string("a") + c)) << static_cast<int>(c);
    }
}

}  // namespace
}  // namespace kestrova::tasks
