/*
 * Exercises the memory client against a scripted cloud and a test home folder. Each fixture test
 * first seeds answers, credentials or the registry, then calls the client and compares the value,
 * or the text that failure() gives for an expected error kind. Many also inspect the recorded
 * requests in sent(), either for exact targets and bodies or to show that nothing went out.
 * Failure texts are compared in full where the client words them itself.
 */
#include "agent_tools/libraries/memory/client.h"

#include "agent_tools/libraries/cloud/cloud_test_support.h"
#include "agent_tools/libraries/cloud/exchange.h"
#include "platform/json.h"

namespace kestrova::testing {
namespace {

using Json = nlohmann::json;
using Kind = tools::ToolError::Kind;
using namespace std::chrono_literals;

using MemoryClientTest = CloudToolTest;

// Encoding works on bytes, not characters, so the two-byte "é" becomes two escapes. "+" and "%"
// must be escaped too: a form decoder would read a bare "+" as a space, and "%" begins an escape.
TEST(MemoryClient, UrlEncodeKeepsTheUnreservedSet) {
    EXPECT_EQ(tools::memory::url_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(tools::memory::url_encode("a b/c"), "a%20b%2Fc");
    EXPECT_EQ(tools::memory::url_encode("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(tools::memory::url_encode("?#&=+%"), "%3F%23%26%3D%2B%25");
}

TEST_F(MemoryClientTest, GetAnswered404IsNoneWhateverTheBody) {
    cloud().script("GET", "/api/v1/memory/agents/a1",
                   ScriptedResponse::json(404, R"({"detail":"gone"})"));
    auto got = tools::memory::get_json_from("/api/v1/memory", "/agents/a1");
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    // The outer result holds a value and the inner optional does not: a 404 is told apart from a
    // failure, and its detail is dropped.
    EXPECT_FALSE(got->has_value());
    auto log = sent();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("Authorization"), "Bearer tok");
}

TEST_F(MemoryClientTest, FailureAnswersGoThroughOrganError) {
    struct Case {
        int status;
        std::string body;
        std::string want;
    };
    // Each row takes a different way through organ_error: detail as a string, as an object with a
    // message, then the forms without usable text (other object, array, null, no detail, not JSON,
    // empty). The first row also shows that 404 fails for a POST. 302 counts as a failure like
    // other non-success statuses, and 599 has no known reason phrase, so a fixed text stands in
    // for it.
    const std::vector<Case> cases = {
        {404, R"({"detail":"no such agent"})", "POST /agents/a1/memories: no such agent"},
        {422, R"({"detail":{"message":"too long"}})", "POST /agents/a1/memories: too long"},
        {422, R"({"detail":{"msg":"x"}})",
         "POST /agents/a1/memories: HTTP 422 Unprocessable Entity"},
        {400, R"({"detail":["a"]})", "POST /agents/a1/memories: HTTP 400 Bad Request"},
        {400, R"({"detail":null})", "POST /agents/a1/memories: HTTP 400 Bad Request"},
        {429, R"({"message":"slow"})", "POST /agents/a1/memories: HTTP 429 Too Many Requests"},
        {502, "<html>bad</html>", "POST /agents/a1/memories: HTTP 502 Bad Gateway"},
        {302, "", "POST /agents/a1/memories: HTTP 302 Found"},
        {599, "", "POST /agents/a1/memories: HTTP 599 <unknown status code>"},
    };
    for (const auto& c : cases) {
        cloud().script("POST", "/api/v1/memory/agents/a1/memories",
                       ScriptedResponse::json(c.status, c.body));
        EXPECT_EQ(failure(tools::memory::write_memory("a1", Json::object()), Kind::Internal),
                  c.want)
            << c.status << " " << c.body;
    }
    // DELETE treats 404 as a failure, unlike the GET path, so the detail reaches the caller.
    cloud().script("DELETE", "/api/v1/memory/agents/a1/pins/x",
                   ScriptedResponse::json(404, R"({"detail":"no pin"})"));
    EXPECT_EQ(failure(tools::memory::delete_pin("a1", "x"), Kind::Internal),
              "DELETE /agents/a1/pins/x: no pin");
}

TEST_F(MemoryClientTest, SuccessWithoutJsonIsAParseFailure) {
    cloud().script("POST", "/api/v1/memory/agents/a1/pins", ScriptedResponse::json(200, ""));
    // The expected text is taken from the parser's own error for an empty input, so the test does
    // not depend on the parser's wording.
    EXPECT_EQ(failure(tools::memory::add_pin("a1", Json::object()), Kind::Internal),
              "parse response: " + platform::json::parse("").error());
    // A stalled body counts as empty.
    tools::set_timeouts({5s, 300ms});
    // The "{" comes at once and the "}" only after 60 s, far beyond the 300 ms limit. The expected
    // error is the one for "" and not for "{", which shows that the part already received is
    // discarded.
    cloud().script("GET", "/api/v1/memory/agents/a1/pins",
                   ScriptedResponse::stream({{"{", 0ms}, {"}", 60s}}, "application/json"));
    EXPECT_EQ(failure(tools::memory::list_pins("a1"), Kind::Internal),
              "parse response: " + platform::json::parse("").error());
}

TEST_F(MemoryClientTest, NoAnswerNamesMethodAndPath) {
    // The short limit is now the first of the two values, and the answer is delayed by 60 s, so
    // the call fails without an answer instead of with an empty body.
    tools::set_timeouts({300ms, 5s});
    auto slow = ScriptedResponse::json(200, "{}");
    slow.delay = 60s;
    cloud().script("GET", "/api/v1/memory/agents/a1/pins", slow);
    std::string text = failure(tools::memory::list_pins("a1"), Kind::Internal);
    // Only the start is compared, since the rest is the transport's own text.
    EXPECT_TRUE(text.starts_with("GET /agents/a1/pins: ")) << text;
}

TEST_F(MemoryClientTest, TokenFailureIsPassedOnAndNothingIsSent) {
    home().remove_credentials();
    EXPECT_EQ(failure(tools::memory::list_pins("a1"), Kind::Internal),
              "no stored credentials — sign in first");
    // The JSON is cut off inside the token's string, so parsing fails with the secret in the
    // input. The failure text must not quote it.
    home().write_credentials(R"({"token": "sk-secret-value)");
    std::string text = failure(tools::memory::list_pins("a1"), Kind::Internal);
    EXPECT_TRUE(text.starts_with("parse credentials: ")) << text;
    EXPECT_EQ(text.find("sk-secret"), std::string::npos) << text;
    // A line break in the token would begin a new header line in the request, so the value is
    // refused before sending.
    home().set_token("tok\r\nX: y");
    EXPECT_EQ(failure(tools::memory::list_pins("a1"), Kind::Internal),
              "credentials token is not a valid header value");
    // One check at the end covers all three credential states, because none of them may reach the
    // cloud.
    EXPECT_TRUE(sent().empty());
}

TEST_F(MemoryClientTest, PinsAndMemories) {
    // Nothing is seeded, so the cloud answers both calls with 404. The same status gives an
    // Internal failure for pins and an InvalidArgument for a memory, whose name appears without
    // its blanks.
    EXPECT_EQ(failure(tools::memory::list_pins("nobody"), Kind::Internal),
              "pins endpoint returned nothing");
    EXPECT_EQ(failure(tools::memory::fetch_memory("a1", "  missing  "), Kind::InvalidArgument),
              "no memory named \"missing\" — use the exact [name] label from your agent-memory "
              "block");
}

TEST_F(MemoryClientTest, IdsFromOutsideStayOneSegment) {
    // The raw id is seeded and the encoded one is expected on the wire.
    cloud().set_pins("a/../b", {Json{{"id", "../x"}, {"line", "l"}}});
    ASSERT_TRUE(tools::memory::list_pins("a/../b").has_value());
    ASSERT_TRUE(tools::memory::delete_pin("a/../b", "../x").has_value());
    cloud().set_pins("..", {});
    ASSERT_TRUE(tools::memory::list_pins("..").has_value());
    auto log = sent();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].target, "/api/v1/memory/agents/a%2F..%2Fb/pins");
    EXPECT_EQ(log[1].method, "DELETE");
    EXPECT_EQ(log[1].target, "/api/v1/memory/agents/a%2F..%2Fb/pins/..%2Fx");
    // An id of ".." alone has its dots escaped, because a bare ".." segment would be resolved as
    // the parent folder. Inside "a/../b" escaping the slashes is enough, so the dots there stay as
    // they are.
    EXPECT_EQ(log[2].target, "/api/v1/memory/agents/%2E%2E/pins");
}

TEST_F(MemoryClientTest, EmptyPinIdIsNeverSent) {
    // The id is checked before the token is read or a URL built.
    EXPECT_EQ(failure(tools::memory::delete_pin("a1", ""), Kind::Internal),
              "the standing order has no id");
    EXPECT_TRUE(sent().empty());
}

TEST_F(MemoryClientTest, RegistryGivesFolderAndLabel) {
    struct Case {
        std::string root;
        std::string registry;  // "" = no file
        std::string folder;
        std::string label;
    };
    // Every row checks folder and label against the same registry. With "Mine" the workspace's own
    // entry is used although it stands second. With "Active" the folder stays "/w/proj" while the
    // label comes from the other entry, as the own one has none. With "NoPath" it is the reverse:
    // the active entry gives a label but no folder. An empty label is kept and not replaced by
    // "proj".
    const std::vector<Case> cases = {
        {"/w/proj", "", "/w/proj", "proj"},
        {"/", "", "/", "rozoda"},
        {"/w/..", "", "/w/..", "rozoda"},
        {"/w/proj", "not json", "/w/proj", "proj"},
        {"/w/proj", R"({"projects":{}})", "/w/proj", "proj"},
        {"/w/proj", R"({"projects":[{"path":"/o","label":"Other","active":true}]})", "/o", "Other"},
        {"/w/proj",
         R"({"projects":[{"path":"/o","label":"Other","active":false},{"path":"/w/proj","label":"Mine"}]})",
         "/w/proj", "Mine"},
        {"/w/proj",
         R"({"projects":[{"path":"/w/proj"},{"path":"/o","label":"Active","active":true}]})",
         "/w/proj", "Active"},
        {"/w/proj", R"({"projects":[{"path":"/w/proj","label":""}]})", "/w/proj", ""},
        {"/w/proj", R"({"projects":[{"label":"NoPath","active":true}]})", "/w/proj", "NoPath"},
        {"/w/proj", R"({"projects":[{"path":"/o","active":false}]})", "/w/proj", "proj"},
    };
    for (const auto& c : cases) {
        if (c.registry.empty()) {
            home().remove_projects();
        } else {
            home().write_projects(c.registry);
        }
        EXPECT_EQ(tools::memory::registered_workspace_path(c.root), c.folder)
            << c.root << " " << c.registry;
        EXPECT_EQ(tools::memory::project_label(c.root), c.label) << c.root << " " << c.registry;
    }
}

TEST_F(MemoryClientTest, ProjectLookup) {
    // The workspace is not listed, so the active project's folder is looked up and named in the
    // failure. Its space, slash and "é" show the query encoding.
    home().write_projects(R"({"projects":[{"path":"/o p/é","label":"O","active":true}]})");
    EXPECT_EQ(failure(tools::memory::project_id(kWorkspace), Kind::Internal),
              "no registered project for /o p/é — open this folder as a project to use its "
              "memory");
    auto log = sent();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].target, "/api/v1/projects/lookup?workspace_path=%2Fo%20p%2F%C3%A9");

    // A numeric id is not a string, so the project counts as unknown. The empty string after it is
    // accepted as an id.
    cloud().set_project("/o p/é", 7);
    EXPECT_FALSE(tools::memory::registered_project_id(kWorkspace).value().has_value());
    cloud().set_project("/o p/é", "");
    EXPECT_EQ(tools::memory::project_id(kWorkspace).value(), "");
    cloud().set_project("/o p/é", "p9");
    EXPECT_EQ(tools::memory::project_id(kWorkspace).value(), "p9");
}

TEST_F(MemoryClientTest, AgentFieldFromTheContext) {
    auto ctx = context();
    ctx.agent_id = "  a1 ";
    EXPECT_EQ(tools::memory::agent_field(ctx, "agent_id").value(), "a1");
    // No request was made: the trimmed id came from the context alone, before the agent was even
    // seeded.
    EXPECT_TRUE(sent().empty());

    cloud().set_agent("a1", {{"agent_id", "a1"}, {"name", "  Ada  "}, {"blank", " "}});
    EXPECT_EQ(tools::memory::agent_field(ctx, "name").value(), "Ada");
    auto log = sent();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].target, "/api/v1/memory/agents/a1");

    const std::string gone =
        "the agent this conversation uses (a1) is not one of yours any more — pick its memory "
        "again in the model picker";
    // The agent exists here, but a field that is blank after trimming, or absent, gives the same
    // text as an agent that is gone. The unknown "a2" below takes the 404 way to it.
    EXPECT_EQ(failure(tools::memory::agent_field(ctx, "blank"), Kind::InvalidArgument), gone);
    EXPECT_EQ(failure(tools::memory::agent_field(ctx, "missing"), Kind::InvalidArgument), gone);
    ctx.agent_id = "a2";
    EXPECT_EQ(failure(tools::memory::agent_field(ctx, "name"), Kind::InvalidArgument),
              "the agent this conversation uses (a2) is not one of yours any more — pick its "
              "memory again in the model picker");

    // Blanks count as no agent, and being in a conversation then stops the call before the
    // project's memory agent is tried.
    ctx.agent_id = "   ";
    ctx.in_conversation = true;
    EXPECT_EQ(failure(tools::memory::agent_field(ctx, "agent_id"), Kind::InvalidArgument),
              "this conversation has no agent, so it keeps no memory — the user can pick one in "
              "the model picker's Agent row");
}

TEST_F(MemoryClientTest, AgentFieldFallsBackToTheProjectsMemoryAgent) {
    register_project();
    cloud().set_memory_agent("p1", {{"agent_id", "  mem-1  "}, {"name", "Mem"}});
    auto ctx = context();
    EXPECT_EQ(tools::memory::agent_field(ctx, "agent_id").value(), "mem-1");
    auto log = sent();
    // The first request is the project lookup, whose id "p1" goes into the path of the second.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].method, "POST");
    EXPECT_EQ(log[1].target, "/api/v1/memory/projects/p1/resolve");
    // The keys are in alphabetical order because nlohmann::json sorts object keys, whatever order
    // the client builds them in.
    EXPECT_EQ(
        log[1].body,
        R"({"description":"Project memory for Proj — grown by /sleep","name":"Proj","origin":"rozoda"})");

    const std::string none =
        "this project keeps no memory — turn on Kestrova Memory for it to recall or carve";
    // An agent with an empty id is no usable agent, so the project counts as keeping no memory.
    cloud().set_memory_agent("p1", {{"agent_id", ""}});
    EXPECT_EQ(failure(tools::memory::agent_field(ctx, "agent_id"), Kind::InvalidArgument), none);
    cloud().reset();
    // Only the project is seeded again: the lookup succeeds and the resolve answer has no usable
    // agent.
    cloud().set_project(kWorkspace, "p1");
    EXPECT_EQ(failure(tools::memory::agent_field(ctx, "agent_id"), Kind::InvalidArgument), none);
    // Now the lookup itself finds nothing, so the failure comes from project_id and its kind is
    // Internal.
    cloud().reset();
    EXPECT_EQ(failure(tools::memory::agent_field(ctx, "agent_id"), Kind::Internal),
              "no registered project for /w/proj — open this folder as a project to use its "
              "memory");
}

}  // namespace
}  // namespace kestrova::testing
