/*
 * Runs the tool against a scripted cloud and checks both the request that goes out and the
 * sentence or error that comes back. run folds both outcomes into one string, with a leading ! for
 * an error, so an expectation is a single comparison. The fixture starts without a registered
 * project, so a test that wants to reach the POST calls register_project first.
 */
#include "agent_tools/libraries/whiteboard.h"

#include "agent_tools/libraries/cloud/cloud_test_support.h"
#include "agent_tools/libraries/cloud/exchange.h"
#include "platform/json.h"

namespace kestrova::testing {
namespace {

using Json = nlohmann::json;
using Kind = tools::ToolError::Kind;
using namespace std::chrono_literals;

class WhiteboardTest : public CloudToolTest {
  protected:
    std::string run(Json params) {
        auto r = tools::WriteWhiteboardTool().execute(std::move(params), ctx);
        if (!r) return "!" + r.error().to_string();
        return (*r)["text"].get<std::string>();
    }
    tools::ExecutionContext ctx{kWorkspace};
};

TEST_F(WhiteboardTest, BlankBodyFailsBeforeAnything) {
    // With no project registered, the error about the body also shows that the body is checked
    // first.
    home().write_projects("{}");
    for (Json params : {Json::object(), Json{{"body", " \n\t "}}, Json{{"body", 1}}}) {
        EXPECT_EQ(run(params), "!Invalid argument: a non-empty \"body\" argument is required");
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(WhiteboardTest, PostsTheTrimmedNoteWithProjectInTheBody) {
    register_project();
    // The blank lines around the note go, while the line break inside it stays.
    EXPECT_EQ(run({{"body", "\n\nParked: the parser\nwhy and where\n\n"}}),
              "on the board as Mem (2024-05-01 14:30) — the crew reads it at their next door");
    auto log = sent();
    // The note is the last request of the call, after any lookups, hence back().
    ASSERT_EQ(log.back().method, "POST");
    EXPECT_EQ(log.back().target, "/api/v1/whiteboard/notes");
    EXPECT_EQ(log.back().header("Authorization"), "Bearer tok");
    EXPECT_EQ(log.back().header("Content-Type"), "application/json");
    // The text can be compared whole because nlohmann::json keeps its keys sorted.
    EXPECT_EQ(log.back().body,
              R"({"author":"Mem","body":"Parked: the parser\nwhy and where","project_id":"p1"})");
}

TEST_F(WhiteboardTest, AuthorAndStampFromTheAnswer) {
    register_project();
    struct Case {
        Json answer;
        std::string want;
    };
    // 12:30Z shows as 14:30, so the expected local zone is two hours ahead of UTC. A text that is
    // not a time is cut to 16 characters, the length of "2024-05-01 14:30". The author 5 is not a
    // string and the array has no fields, so both fall back to the name sent.
    const std::vector<Case> cases = {
        {Json::object(), "on the board as Mem () — the crew reads it at their next door"},
        {{{"author", "Mem (crew)"}, {"created_at", "2024-05-01T12:30:00Z"}},
         "on the board as Mem (crew) (2024-05-01 14:30) — the crew reads it at their next door"},
        {{{"author", 5}, {"created_at", "not-a-stamp-at-all-x"}},
         "on the board as Mem (not-a-stamp-at-a) — the crew reads it at their next door"},
        {Json::array(), "on the board as Mem () — the crew reads it at their next door"},
    };
    for (const auto& c : cases) {
        cloud().set_note_answer(c.answer);
        EXPECT_EQ(run({{"body", "x"}}), c.want) << c.answer.dump();
    }
}

TEST_F(WhiteboardTest, FailureTexts) {
    register_project();
    struct Case {
        int status;
        std::string body;
        std::string want;
    };
    // A 300 counts as a failure like the 403s, while the 200 and 201 fail only because their
    // bodies do not parse. Those two expectations call the parser themselves, so its wording is
    // not fixed here.
    const std::vector<Case> cases = {
        {403, R"({"detail":"not a member"})", "whiteboard write: not a member"},
        {403, R"({"detail":{"message":"m"}})", "whiteboard write: HTTP 403 Forbidden"},
        {403, "<html>no</html>", "whiteboard write: HTTP 403 Forbidden"},
        {300, "{}", "whiteboard write: HTTP 300 Multiple Choices"},
        {200, "<html>ok</html>",
         "parse response: " + platform::json::parse("<html>ok</html>").error()},
        {201, "", "parse response: " + platform::json::parse("").error()},
    };
    for (const auto& c : cases) {
        cloud().script("POST", "/api/v1/whiteboard/notes",
                       ScriptedResponse::json(c.status, c.body));
        EXPECT_EQ(run({{"body", "x"}}), "!Internal error: " + c.want) << c.status << c.body;
    }
    tools::set_timeouts({300ms, 5s});
    auto slow = ScriptedResponse::json(200, "{}");
    // Far longer than both timeouts, so the exchange fails without a reply; only the start of that
    // message is checked.
    slow.delay = 60s;
    cloud().script("POST", "/api/v1/whiteboard/notes", slow);
    EXPECT_TRUE(run({{"body", "x"}}).starts_with("!Internal error: POST /whiteboard/notes: "));
}

TEST_F(WhiteboardTest, NothingIsSentWithoutProjectAgentOrToken) {
    EXPECT_EQ(run({{"body", "x"}}),
              "!Internal error: no registered project for /w/proj — open this folder as a project "
              "to use its memory");
    register_project();
    ctx.agent_id = "gone";
    EXPECT_EQ(run({{"body", "x"}}),
              "!Invalid argument: the agent this conversation uses (gone) is not one of yours any "
              "more — pick its memory again in the model picker");
    // Without this the missing agent would fail the call again before the credentials are asked
    // for.
    ctx.agent_id.reset();
    home().remove_credentials();
    EXPECT_EQ(run({{"body", "x"}}), "!Internal error: no stored credentials — sign in first");
    // Lookups may have been sent, so the check is for the note's path and not for an empty log.
    for (const auto& req : sent()) EXPECT_NE(req.path, "/api/v1/whiteboard/notes");
}

}  // namespace
}  // namespace kestrova::testing
