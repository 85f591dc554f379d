/*
 * Drives call() against a loopback HTTP server and checks both ends: the requests the server
 * recorded, and the value or failure text handed back. Server, stored token and timeouts are
 * shared by the whole process, so the fixture resets the last two before each test and remembers
 * how long the request log already was. A test scripts an answer for a method and path, makes the
 * call, then compares. Wording that belongs to the JSON reader is fetched from the reader itself,
 * so these tests hold only the text that call() puts around it.
 */
#include "agent_tools/libraries/server_door.h"

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_tools/libraries/cloud/exchange.h"
#include "platform/json.h"
#include "testing/cloud_home.h"
#include "testing/http_server.h"

using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The API base is fixed once per process: the server is up and the process pointed at it
// before any test runs.
auto& g_env = kestrova::testing::add_cloud_environment<kestrova::testing::LoopbackServer>();

class ServerDoorTest : public ::testing::Test {
  protected:
    // Undoes what an earlier test may have left behind: a removed or changed token, or a bound cut
    // to 300ms. The count is taken last, as the mark from which sent() reads.
    void SetUp() override {
        g_env.home().set_token("tok-1");
        kestrova::tools::set_timeouts({20s, 20s});
        before_ = g_env.server().request_count();
    }
    // Drops the requests logged before this test. With before_ at 2 and five requests in the log,
    // the last three are returned. This needs a log that only grows while the test runs.
    std::vector<kestrova::testing::RecordedRequest> sent() const {
        auto all = g_env.server().requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(before_), all.end()};
    }
    kestrova::testing::LoopbackServer& server() { return g_env.server(); }

  private:
    std::size_t before_ = 0;
};

// Gives the message of a failed result after checking its kind. On an unexpected success it
// returns a placeholder, since there is no error to read, and the caller's comparison then fails
// with readable text.
std::string failure(const kestrova::tools::ToolResult<Json>& r) {
    EXPECT_FALSE(r.has_value());
    if (r) return "(succeeded)";
    EXPECT_EQ(r.error().kind(), kestrova::tools::ToolError::Kind::Internal);
    return r.error().message();
}

std::string empty_input_text() {
    return kestrova::platform::json::parse("").error();
}

TEST_F(ServerDoorTest, NoTokenFailsBeforeAnythingIsSent) {
    g_env.home().remove_credentials();
    // A good answer is scripted on purpose: a request sent without a token would succeed, and both
    // checks below would show it.
    server().respond("GET", "/api/v1/tasks", kestrova::testing::ScriptedResponse::json(200, "[]"));
    EXPECT_EQ(
        failure(kestrova::tools::call("list the tasks", "/api/v1/tasks", kestrova::tools::Get{})),
        "no stored credentials — sign in first");
    EXPECT_TRUE(sent().empty());
}

TEST_F(ServerDoorTest, TokenThatWouldBreakTheHeaderIsRefusedBeforeSending) {
    server().respond("GET", "/api/v1/tasks", kestrova::testing::ScriptedResponse::json(200, "[]"));
    // The explicit length 4 keeps the NUL inside the last token. Built from the bare literal, the
    // string would stop at "to" and hold no forbidden byte.
    for (std::string token :
         {std::string("tok\r\nX-Evil: 1"), std::string("tok\n"), std::string("to\0k", 4)}) {
        g_env.home().set_token(token);
        EXPECT_EQ(failure(kestrova::tools::call("list the tasks", "/api/v1/tasks",
                                                kestrova::tools::Get{})),
                  "credentials token is not a valid header value");
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(ServerDoorTest, GetSendsPairsInOrderWithTheBearerTokenReadAfresh) {
    server().respond("GET", "/api/v1/tasks/runs",
                     kestrova::testing::ScriptedResponse::json(200, R"({"runs":[]})"));
    // The names are not in alphabetical order, so the target compared below also proves that pairs
    // are sent as given. In the value "a b/c" the space becomes '+' and the slash "%2F".
    auto r = kestrova::tools::call(
        "read the runs", "/api/v1/tasks/runs",
        kestrova::tools::Get{{{"task_id", "a b/c"}, {"limit", "5"}, {"after_seq", "-1"}}});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, Json::parse(R"({"runs":[]})"));

    // Changing the stored token between two calls shows that the second does not reuse the first
    // one's. Its empty query must also leave the target without a trailing '?'.
    g_env.home().set_token("tok-2");
    ASSERT_TRUE(kestrova::tools::call("read the runs", "/api/v1/tasks/runs", kestrova::tools::Get{})
                    .has_value());

    auto log = sent();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].target, "/api/v1/tasks/runs?task_id=a+b%2Fc&limit=5&after_seq=-1");
    EXPECT_EQ(log[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(log[0].body, "");
    EXPECT_EQ(log[1].target, "/api/v1/tasks/runs");
    EXPECT_EQ(log[1].header("Authorization"), "Bearer tok-2");
}

TEST_F(ServerDoorTest, PostAndPutSendCompactJsonWithSortedKeys) {
    server().respond("POST", "/api/v1/channels/seen",
                     kestrova::testing::ScriptedResponse::json(200, "{}"));
    server().respond("PUT", "/api/v1/channels/members",
                     kestrova::testing::ScriptedResponse::json(200, "true"));
    // Keys are listed in reverse at both levels. nlohmann::json keeps object keys sorted, so
    // "alpha" goes out before "zeta" and "a" before "b", while "é" stays as UTF-8 and is not
    // escaped.
    Json body = {{"zeta", 1}, {"alpha", {{"b", "é"}, {"a", nullptr}}}};
    ASSERT_TRUE(
        kestrova::tools::call("mark read", "/api/v1/channels/seen", kestrova::tools::Post{body})
            .has_value());
    auto put = kestrova::tools::call("join the shared channel", "/api/v1/channels/members",
                                     kestrova::tools::Put{body});
    ASSERT_TRUE(put.has_value());
    EXPECT_EQ(*put, Json(true));
    auto log = sent();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[1].method, "PUT");
    for (const auto& req : log) {
        EXPECT_EQ(req.body, R"({"alpha":{"a":null,"b":"é"},"zeta":1})");
        EXPECT_EQ(req.header("Content-Type"), "application/json");
        EXPECT_EQ(req.header("Authorization"), "Bearer tok-1");
    }
}

TEST_F(ServerDoorTest, AnswersMapToValuesOrFailureTexts) {
    struct Case {
        int status;
        std::string content_type;
        std::string body;
        std::string expected;  // JSON text of the value, or "!" and the failure text
    };
    const std::string empty = "!parse response: " + empty_input_text();
    // The rows sit on the borders of each rule. 299 is the last success and 300 the first failure.
    // A null "detail" still counts as present and gives "null". The array ["detail"] and the
    // string "detail" hold the word but are no objects, so they fall back to the status line.
    const std::vector<Case> cases = {
        {200, "application/json", R"({"a":1})", R"({"a":1})"},
        {200, "application/json", "[1,2]", "[1,2]"},
        {200, "application/json", R"("x")", R"("x")"},
        {200, "application/json", "null", "null"},
        {201, "application/json", "  7 ", "7"},
        {299, "application/json", "{}", "{}"},
        {204, "application/json", "", empty},
        {200, "application/json", "", empty},
        {200, "application/json", "{}x",
         "!parse response: " + kestrova::platform::json::parse("{}x").error()},
        {200, "text/html", "<html></html>",
         "!parse response: " + kestrova::platform::json::parse("<html></html>").error()},
        {300, "application/json", "{}", "!probe: HTTP 300 Multiple Choices"},
        {422, "application/json", R"({"detail":"name is taken"})", "!probe: name is taken"},
        {422, "application/json", R"({"detail":[{"loc":["body"],"msg":"bad"}]})",
         R"(!probe: [{"loc":["body"],"msg":"bad"}])"},
        {422, "application/json", R"({"detail":null})", "!probe: null"},
        {400, "application/json", R"({"detail":{"message":"m"}})", R"(!probe: {"message":"m"})"},
        {409, "application/json", R"({"detail":12})", "!probe: 12"},
        {401, "application/json", R"({"error":"no"})", "!probe: HTTP 401 Unauthorized"},
        {403, "application/json", R"(["detail"])", "!probe: HTTP 403 Forbidden"},
        {404, "text/plain", "", "!probe: HTTP 404 Not Found"},
        {429, "text/plain", "slow down", "!probe: HTTP 429 Too Many Requests"},
        {500, "application/json", R"("detail")", "!probe: HTTP 500 Internal Server Error"},
        {502, "text/html", "<html><body>Bad gateway</body></html>", "!probe: HTTP 502 Bad Gateway"},
        {503, "text/plain", "   ", "!probe: HTTP 503 Service Unavailable"},
        {599, "application/json", "{}", "!probe: HTTP 599 <unknown status code>"},
    };
    for (const auto& c : cases) {
        kestrova::testing::ScriptedResponse script;
        script.status = c.status;
        script.content_type = c.content_type;
        script.body = c.body;
        // Every row scripts the same method and path, so the loop relies on a new script taking
        // the place of the previous one.
        server().respond("GET", "/api/v1/probe", script);
        auto r = kestrova::tools::call("probe", "/api/v1/probe", kestrova::tools::Get{});
        // No JSON text begins with '!', so the mark cannot be confused with an expected value.
        if (c.expected.starts_with('!')) {
            EXPECT_EQ(failure(r), c.expected.substr(1)) << c.status << " " << c.body;
        } else {
            // Fatal, unlike the check above, because the next line reads the value and there is
            // none after a failure.
            ASSERT_TRUE(r.has_value()) << c.status << " " << r.error().message();
            EXPECT_EQ(*r, Json::parse(c.expected)) << c.status << " " << c.body;
        }
    }
}

TEST_F(ServerDoorTest, RedirectIsAFailureAndNothingGoesToItsTarget) {
    // A second server stands at the redirect's target, so a followed redirect would show up in its
    // request count. The 302 is then handled like any other status outside the success range, and
    // its empty body offers no detail.
    kestrova::testing::LoopbackServer other;
    ASSERT_TRUE(other.start());
    other.respond("GET", "/elsewhere", kestrova::testing::ScriptedResponse::json(200, "{}"));
    kestrova::testing::ScriptedResponse redirect =
        kestrova::testing::ScriptedResponse::text(302, "");
    redirect.headers = {{"Location", other.url("/elsewhere")}};
    server().respond("GET", "/api/v1/moved", redirect);
    EXPECT_EQ(failure(kestrova::tools::call("probe", "/api/v1/moved", kestrova::tools::Get{})),
              "probe: HTTP 302 Found");
    EXPECT_EQ(other.request_count(), 0u);
}

TEST_F(ServerDoorTest, BodyStalledAfterTheHeadCountsAsEmpty) {
    // The first bound limits the wait for the head, the second the reading of the body. The
    // closing brace is due after 60s, far past 300ms, so the body never completes and the part
    // already received is dropped.
    kestrova::tools::set_timeouts({5s, 300ms});
    auto stalled = kestrova::testing::ScriptedResponse::stream(
        {{R"({"detail":"x")", 0ms}, {"}", 60s}}, "application/json");
    server().respond("GET", "/api/v1/stall-ok", stalled);
    EXPECT_EQ(failure(kestrova::tools::call("probe", "/api/v1/stall-ok", kestrova::tools::Get{})),
              "parse response: " + empty_input_text());

    // Same stall under a failure status. Had the whole body been waited for, its detail would have
    // made the text "probe: x"; counted as empty, it leaves only the status line.
    stalled.status = 503;
    server().respond("GET", "/api/v1/stall-bad", stalled);
    EXPECT_EQ(failure(kestrova::tools::call("probe", "/api/v1/stall-bad", kestrova::tools::Get{})),
              "probe: HTTP 503 Service Unavailable");
}

TEST_F(ServerDoorTest, NoAnswerWithinTheHeadBoundNamesTheLabel) {
    kestrova::tools::set_timeouts({300ms, 5s});
    auto slow = kestrova::testing::ScriptedResponse::json(200, "{}");
    slow.delay = 60s;
    server().respond("GET", "/api/v1/slow", slow);
    std::string text =
        failure(kestrova::tools::call("count the runs", "/api/v1/slow", kestrova::tools::Get{}));
    // Only the label and the word "Timeout" are checked, as the rest of the text is the HTTP
    // client's own.
    EXPECT_TRUE(text.starts_with("count the runs: ")) << text;
    EXPECT_NE(text.find("Timeout"), std::string::npos) << text;
}

TEST_F(ServerDoorTest, OutsideBytesAreDecodedLossily) {
    server().respond("GET", "/api/v1/bytes",
                     kestrova::testing::ScriptedResponse::json(200, "{\"text\":\"a\xFF\xC3(b\"}"));
    auto r = kestrova::tools::call("probe", "/api/v1/bytes", kestrova::tools::Get{});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // 0xFF can never occur in UTF-8, and 0xC3 needs a continuation byte that '(' is not. Each
    // becomes one U+FFFD, and the '(' itself survives.
    EXPECT_EQ((*r)["text"], "a\xEF\xBF\xBD\xEF\xBF\xBD(b");

    server().respond("GET", "/api/v1/bytes-bad",
                     kestrova::testing::ScriptedResponse::json(400, "{\"detail\":\"no\xFE\"}"));
    EXPECT_EQ(failure(kestrova::tools::call("probe", "/api/v1/bytes-bad", kestrova::tools::Get{})),
              "probe: no\xEF\xBF\xBD");
}

TEST_F(ServerDoorTest, LargeAnswerIsReadWhole) {
    // 1,048,576 characters, so the body with its two quotes is 1,048,578 bytes, enough to show an
    // answer cut short.
    std::string big(1 << 20, 'x');
    server().respond("GET", "/api/v1/big",
                     kestrova::testing::ScriptedResponse::json(200, Json(big).dump()));
    auto r = kestrova::tools::call("probe", "/api/v1/big", kestrova::tools::Get{});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->get<std::string>().size(), big.size());
}

TEST_F(ServerDoorTest, DeepNestingIsRefusedAsAParseFailure) {
    // The brackets balance, so the text is well formed and depth is the only ground for refusing
    // it.
    server().respond("GET", "/api/v1/deep",
                     kestrova::testing::ScriptedResponse::json(
                         200, std::string(100000, '[') + std::string(100000, ']')));
    EXPECT_EQ(failure(kestrova::tools::call("probe", "/api/v1/deep", kestrova::tools::Get{})),
              "parse response: " + kestrova::platform::json::depth_failure());
}

TEST_F(ServerDoorTest, CallsOnManyThreadsAreIndependent) {
    server().respond("GET", "/api/v1/tasks",
                     kestrova::testing::ScriptedResponse::json(200, R"({"tasks":[]})"));
    constexpr int kThreads = 6;
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            // Holds each thread until all six have arrived, so that the calls overlap and do not
            // run one after another.
            go.arrive_and_wait();
            auto r =
                kestrova::tools::call("list the tasks", "/api/v1/tasks", kestrova::tools::Get{});
            // Indexing a missing key adds a null, which is no array, so an answer without "tasks"
            // leaves the count short. The counter is atomic because all threads raise it.
            if (r && (*r)["tasks"].is_array()) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), kThreads);
}

}  // namespace
