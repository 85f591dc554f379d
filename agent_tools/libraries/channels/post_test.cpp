/*
 * Drives the channel post tool against a scripted cloud and checks both ends of the exchange: the
 * exact requests that leave, and the text or error that comes back. Each fixture test sets up the
 * shared context and the cloud's answers, runs the tool, then reads the request log. Context
 * fields stay set from one run to the next within a test, so the order of the assignments decides
 * which channel a later post uses. The last test calls the place function directly and needs no
 * cloud.
 */
#include "agent_tools/libraries/channels/channels.h"

#include "agent_tools/libraries/cloud/cloud_test_support.h"

namespace kestrova::testing {
namespace {

using Json = nlohmann::json;
using Kind = tools::ToolError::Kind;

class ChannelPostTest : public ChannelToolTest {
  protected:
    // Builds a new tool for each call and reads the fixture's context at that moment, so a test
    // changes the route just by assigning to ctx between runs.
    [[nodiscard]] tools::ToolResult<Json> run(Json params) {
        return tools::channels::ChannelPostTool().execute(std::move(params), ctx);
    }
    // Folds both outcomes into one string: the result line on success, or "!" and the error text
    // on failure. One comparison then also proves which of the two happened.
    std::string text(Json params) {
        auto r = run(std::move(params));
        if (!r) return "!" + r.error().to_string();
        return (*r)["text"].get<std::string>();
    }
};

// Checks the precedence of conversation, shared channel, task and project, and that only the
// shared route joins before it posts.
TEST_F(ChannelPostTest, RouteFromTheContext) {
    struct Case {
        std::optional<std::string> conversation, shared, task;
        std::string type, platform;
        Json project;
        bool joins;
    };
    // Each row removes the winner of the one before: with c1, ops and t1 all set the conversation
    // wins, without c1 the shared channel does, and so on. With nothing set the project id becomes
    // the platform id and project_id is null. The last row shows that an empty conversation id
    // still counts as set, since presence is tested and not content.
    const std::vector<Case> cases = {
        {"c1", "ops", "t1", "conversation", "c1", "p1", false},
        {std::nullopt, "ops", "t1", "shared", "ops", "p1", true},
        {std::nullopt, std::nullopt, "t1", "task", "t1", "p1", false},
        {std::nullopt, std::nullopt, std::nullopt, "project", "p1", nullptr, false},
        {"", std::nullopt, std::nullopt, "conversation", "", "p1", false},
    };
    for (const auto& c : cases) {
        ctx.conversation_id = c.conversation;
        ctx.shared_channel = c.shared;
        ctx.task_id = c.task;
        // The request counts below hold per case only if the log starts again here.
        cloud().mark();
        auto r = run({{"text", "  done  "}});
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        auto log = channel_requests();
        ASSERT_EQ(log.size(), c.joins ? 2u : 1u) << c.type;
        // The join has to be the first request, so that the agent is a member before its message
        // arrives. Its body asks for membership from the channel's start.
        if (c.joins) {
            EXPECT_EQ(log[0].method, "PUT");
            EXPECT_EQ(log[0].path, "/api/v1/channels/members");
            EXPECT_EQ(
                log[0].body,
                R"({"channel_type":"shared","from_start":true,"member_id":"a1","member_kind":"agent","platform_id":"ops"})");
        }
        EXPECT_EQ(log.back().method, "POST");
        EXPECT_EQ(log.back().path, "/api/v1/channels/messages");
        // The input was "  done  " with no other argument, so this also pins the trimming of the
        // text and the defaults: kind "message", priority 50 and an empty mention list.
        Json want = {
            {"channel_type", c.type}, {"platform_id", c.platform}, {"project_id", c.project},
            {"sender_kind", "agent"}, {"sender_id", "a1"},         {"kind", "message"},
            {"priority", 50},         {"mentions", Json::array()}, {"payload", {{"text", "done"}}}};
        // Comparing serialized text works because the JSON library keeps object keys sorted. It
        // also makes an extra or missing key fail, which a check of single fields would not.
        EXPECT_EQ(log.back().body, want.dump()) << c.type;
    }
}

// Without a registered project, task and shared channel posts still go out with a null project_id,
// while a conversation post is refused.
TEST_F(ChannelPostTest, UnregisteredWorkspace) {
    cloud().reset();
    ctx.task_id = "t1";
    ASSERT_TRUE(run({{"text", "x"}}).has_value());
    EXPECT_EQ(Json::parse(channel_requests().back().body)["project_id"], nullptr);
    ctx.shared_channel = "ops";
    ASSERT_TRUE(run({{"text", "x"}}).has_value());
    EXPECT_EQ(Json::parse(channel_requests().back().body)["project_id"], nullptr);

    // The task and the shared channel are still set here. The conversation outranks them, so the
    // call must fail and not fall back to a channel that would work.
    ctx.conversation_id = "c1";
    cloud().mark();
    // Bad parameters still fail on the project first.
    EXPECT_EQ(text({{"text", ""}}),
              "!Internal error: no registered project for /w/proj — open this folder as a project "
              "to use its memory");
    // Not even a join may have been sent: the project is looked up before any channel request.
    EXPECT_TRUE(channel_requests().empty());
}

// Covers each argument at its limits. Priority accepts 1 and 100 but not 0 or 101, and 50.0 is
// refused because the JSON type must be an integer, not just the value. An explicit null priority
// counts as absent. Kinds are case-sensitive, and one blank or non-string tag rejects the whole
// list.
TEST_F(ChannelPostTest, ParameterTable) {
    const std::string kinds = "\"kind\" is one of: message, request, reply, alert, status";
    struct Case {
        Json params;
        std::string want;  // "" = accepted
    };
    const std::vector<Case> cases = {
        {{{"text", "   "}}, "a non-empty \"text\" argument is required"},
        {{{"text", 5}}, "a non-empty \"text\" argument is required"},
        {Json::object(), "a non-empty \"text\" argument is required"},
        {{{"text", "x"}, {"priority", 0}}, "\"priority\" is a whole number from 1 to 100"},
        {{{"text", "x"}, {"priority", 101}}, "\"priority\" is a whole number from 1 to 100"},
        {{{"text", "x"}, {"priority", 50.0}}, "\"priority\" is a whole number from 1 to 100"},
        {{{"text", "x"}, {"priority", "50"}}, "\"priority\" is a whole number from 1 to 100"},
        {{{"text", "x"}, {"priority", nullptr}}, ""},
        {{{"text", "x"}, {"priority", 1}}, ""},
        {{{"text", "x"}, {"priority", 100}}, ""},
        {{{"text", "x"}, {"kind", "Reply"}}, kinds},
        {{{"text", "x"}, {"kind", 1}}, kinds},
        {{{"text", "x"}, {"kind", "alert"}}, ""},
        {{{"text", "x"}, {"kind", "reply"}}, "a reply needs \"reply_to\""},
        {{{"text", "x"}, {"tags", "a"}}, "\"tags\" is a list of agent ids"},
        {{{"text", "x"}, {"tags", {"a", " "}}}, "\"tags\" is a list of agent ids"},
        {{{"text", "x"}, {"tags", {"a", 1}}}, "\"tags\" is a list of agent ids"},
        {{{"text", "x"}, {"tags", Json::array()}}, ""},
        {{{"text", "x"}, {"reply_to", 0}}, "\"reply_to\" is a message id"},
        {{{"text", "x"}, {"reply_to", "7"}}, "\"reply_to\" is a message id"},
        {{{"text", "x"}, {"reply_to", 7.5}}, "\"reply_to\" is a message id"},
    };
    for (const auto& c : cases) {
        auto r = run(c.params);
        if (c.want.empty()) {
            // The streamed error is evaluated only when the check fails, so reading r.error() here
            // does not touch a result that holds a value.
            EXPECT_TRUE(r.has_value()) << c.params.dump() << " " << r.error().to_string();
        } else {
            EXPECT_EQ(failure(r, Kind::InvalidArgument), c.want) << c.params.dump();
        }
    }
}

// Tags lose their outer spaces but keep their order and duplicates: " a ", "b", "a" is sent as a,
// b, a.
TEST_F(ChannelPostTest, TagsAreTrimmedAndKept) {
    ASSERT_TRUE(run({{"text", "x"}, {"tags", {" a ", "b", "a"}}}).has_value());
    EXPECT_EQ(Json::parse(channel_requests().back().body)["mentions"],
              Json::parse(R"(["a","b","a"])"));
}

// A reply is addressed by the message id in its path, so the body carries no channel type,
// platform id or project id. The shared channel is set on purpose: a reply must not trigger the
// join that a plain post there would.
TEST_F(ChannelPostTest, ReplyGoesToTheMessageWithoutChannelKeysOrJoin) {
    ctx.shared_channel = "ops";
    auto r = run({{"text", "ok"}, {"reply_to", 7}, {"kind", "message"}});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    auto log = channel_requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].path, "/api/v1/channels/messages/7/replies");
    EXPECT_EQ(
        log[0].body,
        R"({"kind":"message","mentions":[],"payload":{"text":"ok"},"priority":50,"sender_id":"a1","sender_kind":"agent"})");
}

// The result line is built from the cloud's answer and not from the request. No call here passes
// reply_to, yet the text says "replied" when the answer holds an integer one.
TEST_F(ChannelPostTest, ResultLineFromTheAnswer) {
    ctx.conversation_id = "c1";
    struct Case {
        Json answer;
        std::string want;
        // The answer's id passed through unchanged: the text shows #0 for a missing or string id,
        // while this field stays null or "s".
        Json id;
    };
    // Missing or mistyped fields fall back without failing the call, because the message is
    // already posted: priority becomes 50, the channel "this channel", a reply_to of 3.0 is
    // ignored, and mentions that are no list add no tagging part.
    const std::vector<Case> cases = {
        {{{"id", 12}, {"channel_type", "task"}, {"priority", 50}, {"mentions", {"x"}}},
         "posted #12 to this task's channel at priority 50, tagging 1 agent",
         12},
        {{{"id", 12}, {"channel_type", "task"}, {"priority", 50}, {"mentions", {"x", "y", "z"}}},
         "posted #12 to this task's channel at priority 50, tagging 3 agents",
         12},
        {{{"id", 4}}, "posted #4 to this channel's channel at priority 50", 4},
        {Json::object(), "posted #0 to this channel's channel at priority 50", nullptr},
        {{{"id", "s"}, {"channel_type", "shared"}, {"priority", 90}},
         "posted #0 to the shared channel at priority 90",
         "s"},
        {{{"id", 8}, {"reply_to", 3}, {"channel_type", "conversation"}, {"platform_id", "c1"}},
         "replied #8 to #3 in this conversation at priority 50",
         8},
        {{{"id", 8}, {"reply_to", 3}, {"channel_type", "conversation"}, {"platform_id", "c2"}},
         "replied #8 to #3 in another conversation at priority 50",
         8},
        {{{"id", 8}, {"reply_to", 3.0}, {"mentions", "x"}},
         "posted #8 to this channel's channel at priority 50",
         8},
    };
    for (const auto& c : cases) {
        cloud().set_post_answer(c.answer);
        auto r = run({{"text", "x"}});
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ((*r)["text"], c.want) << c.answer.dump();
        EXPECT_EQ((*r)["id"], c.id) << c.answer.dump();
        EXPECT_EQ(r->size(), 2u);
    }
}

// A failed request ends the call with the label of the step that failed, followed by the answer's
// "detail" if it has one, else by the HTTP status.
TEST_F(ChannelPostTest, FailuresArePassedOn) {
    ctx.shared_channel = "ops";
    cloud().script("PUT", "/api/v1/channels/members",
                   ScriptedResponse::json(403, R"({"detail":"not yours"})"));
    EXPECT_EQ(text({{"text", "x"}}), "!Internal error: join the shared channel: not yours");
    // A refused join must stop the post.
    for (const auto& req : channel_requests()) EXPECT_NE(req.method, "POST");

    // Without a shared channel there is no join, so the next failure can only come from the post
    // itself.
    ctx.shared_channel.reset();
    cloud().script("POST", "/api/v1/channels/messages", ScriptedResponse::json(500, "boom"));
    EXPECT_EQ(text({{"text", "x"}}),
              "!Internal error: channel post: HTTP 500 Internal Server Error");
    // An empty join answer is no JSON: the join fails, nothing is posted.
    ctx.shared_channel = "ops";
    cloud().script("PUT", "/api/v1/channels/members", ScriptedResponse::json(204, ""));
    EXPECT_TRUE(text({{"text", "x"}}).starts_with("!Internal error: parse response: "));
}

// A shared channel's name is trimmed and quoted, and a blank one gives way to the platform id. A
// title is used only for another conversation. Missing or non-string fields read as empty, which
// leaves the double space in "in  p9".
TEST(ChannelPlace, Table) {
    struct Case {
        Json record;
        std::optional<std::string> conversation, title;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{{"channel_type", "shared"}, {"platform_id", "ops-7"}}, {}, {}, "in shared channel ops-7"},
        {{{"channel_type", "shared"}, {"platform_id", "x"}, {"channel_name", "  ops "}},
         {},
         {},
         "in shared channel \"ops\""},
        {{{"channel_type", "shared"}, {"platform_id", "x"}, {"channel_name", "  "}},
         {},
         {},
         "in shared channel x"},
        {{{"channel_type", "project"}, {"platform_id", "p"}}, {}, {}, "in the project channel"},
        {{{"channel_type", "conversation"}, {"platform_id", "c1"}},
         "c1",
         {},
         "in this conversation"},
        {{{"channel_type", "conversation"}, {"platform_id", "c2"}},
         "c1",
         {},
         "in another conversation"},
        {{{"channel_type", "conversation"}, {"platform_id", "c2"}},
         {},
         "Plans",
         "in another conversation, \"Plans\""},
        {{{"platform_id", "p9"}}, {}, {}, "in  p9"},
        {{{"channel_type", "task"}, {"platform_id", "t1"}, {"channel_name", "Build"}},
         {},
         {},
         "in task Build"},
        {{{"channel_type", 3}, {"platform_id", 4}}, {}, {}, "in  "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tools::channels::place(c.record, c.conversation, c.title), c.want)
            << c.record.dump();
    }
}

}  // namespace
}  // namespace kestrova::testing
