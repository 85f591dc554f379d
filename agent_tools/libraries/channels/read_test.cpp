/*
 * Runs the channel_read tool against the fake cloud and checks both sides of each call: the text
 * an agent would get and the requests that reached the service. A test sets the context and the
 * inbox, feed or scripted answers first, then calls text(), then reads channel_requests(), which
 * counts from the start of the test. Inbox reads are followed by one mark per channel, history
 * reads by none. The rendering and zone tests call their functions directly, without the cloud.
 * Expected times are two hours east of UTC, so a test that changes the process's zone must put it
 * back.
 */
#include <atomic>
#include <mutex>

#include "agent_tools/libraries/channels/channels.h"
#include "agent_tools/libraries/cloud/cloud_test_support.h"

namespace kestrova::testing {
namespace {

using Json = nlohmann::json;
using Kind = tools::ToolError::Kind;

// Space, the UTF-8 middle dot, space: the separator between the fields of a rendered message's
// header.
const std::string kDot = " \xC2\xB7 ";

// One row as the service would send it. The text is "m" plus the id, so a body can be told apart
// in the output. It has no kind and no priority, which is why the expected headers show the
// defaults "message" and "priority 50"; 12:30 UTC shows as 14:30.
Json message(std::int64_t id, std::string type = "task", std::string pid = "t1") {
    return {{"id", id},
            {"channel_type", type},
            {"platform_id", pid},
            {"sender_kind", "agent"},
            {"sender_id", "a2"},
            {"sender_name", "Bo"},
            {"created_at", "2024-05-01T12:30:00Z"},
            {"payload", {{"text", "m" + std::to_string(id)}}}};
}

class ChannelReadTest : public ChannelToolTest {
  protected:
    // Runs the tool with the fixture's ctx and flattens the result to one string: the rendered
    // text, or "!" and the error's full text. A test can therefore compare successes and failures
    // in the same way, and must change ctx before the call.
    std::string text(Json params, const tools::channels::ChannelReadTool& tool =
                                      tools::channels::ChannelReadTool()) {
        auto r = tool.execute(std::move(params), ctx);
        if (!r) return "!" + r.error().to_string();
        // A successful answer is an object with the single member "text".
        EXPECT_EQ(r->size(), 1u);
        return (*r)["text"].get<std::string>();
    }
};

// These cases call execute directly instead of text(), because failure() also checks the error's
// kind and gives the bare message without its prefix.
TEST_F(ChannelReadTest, ParametersAreCheckedBeforeAnyRequest) {
    const std::string limit = "\"limit\" is a whole number from 1 to 50";
    struct Case {
        Json params;
        std::string want;
    };
    // 0 and 51 lie just outside the range 1 to 50. 2.5 is a number but not whole, and "5" is a
    // string that is not converted. before_id 40 is a usable id, yet it is refused while history
    // is not set.
    const std::vector<Case> cases = {
        {{{"limit", 51}}, limit},
        {{{"limit", 0}}, limit},
        {{{"limit", 2.5}}, limit},
        {{{"limit", "5"}}, limit},
        {{{"before_id", 40}},
         "\"before_id\" pages back through the history: set \"history\": true"},
        {{{"history", "yes"}}, "\"history\" is true or false"},
        {{{"history", true}, {"before_id", 0}}, "\"before_id\" is a message id"},
        {{{"history", true}, {"before_id", "40"}}, "\"before_id\" is a message id"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(tools::channels::ChannelReadTool().execute(c.params, ctx),
                          Kind::InvalidArgument),
                  c.want)
            << c.params.dump();
    }
    // sent() holds requests to every route, so this also rules out a project lookup made ahead of
    // the checks.
    EXPECT_TRUE(sent().empty());
}

TEST_F(ChannelReadTest, EmptyInboxStillJoinsAndMarksNothing) {
    // With a shared channel in the context the agent is first put among its members, even though
    // the inbox then turns out to be empty.
    ctx.shared_channel = "ops";
    EXPECT_EQ(text(Json::object()), "Nothing new on the channel network.");
    auto log = channel_requests();
    // The join and the inbox read, and nothing more: with no messages there is no POST to the seen
    // route.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "PUT");
    EXPECT_EQ(log[0].path, "/api/v1/channels/members");
    EXPECT_EQ(log[1].target, "/api/v1/channels/inbox?member_kind=agent&member_id=a1&limit=20");
}

TEST_F(ChannelReadTest, InboxRendersAndMarksEachChannelOnce) {
    Json m5 = message(5), m7 = message(7, "shared", "ops"), m9 = message(9);
    // The flag alone raises the count of messages "tagging you" in the heading. The message's own
    // header gets its tag part from the mentions list, which this row lacks.
    m7["mentioned"] = true;
    cloud().set_inbox(Json::array({m5, m7, m9}));
    // Three rows came back for a limit of 3, a full page, so the text ends by telling the agent to
    // call again.
    const std::string want =
        "3 new on the channel network, 1 tagging you (oldest first; times are local, +02:00):\n\n"
        "#5" +
        kDot + "2024-05-01 14:30" + kDot + "from Bo (a2)" + kDot + "message" + kDot +
        "priority 50" + kDot +
        "in task t1\nm5\n\n"
        "#7" +
        kDot + "2024-05-01 14:30" + kDot + "from Bo (a2)" + kDot + "message" + kDot +
        "priority 50" + kDot +
        "in shared channel ops\nm7\n\n"
        "#9" +
        kDot + "2024-05-01 14:30" + kDot + "from Bo (a2)" + kDot + "message" + kDot +
        "priority 50" + kDot +
        "in task t1\nm9\n\n"
        "More may be waiting: call channel_read again.";
    EXPECT_EQ(text({{"limit", 3}}), want);
    auto log = channel_requests();
    // One read and two marks for three messages in two channels. There is no join request because
    // this context has no shared channel.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].target, "/api/v1/channels/inbox?member_kind=agent&member_id=a1&limit=3");
    EXPECT_EQ(log[1].path, "/api/v1/channels/seen");
    // Messages 5 and 9 share task t1, so one mark with the higher id, 9, covers both; ops gets its
    // own mark with 7. The bodies compare as raw text because nlohmann's objects dump their keys
    // in sorted order.
    EXPECT_EQ(
        log[1].body,
        R"({"channel_type":"task","last_seen_id":9,"member_id":"a1","member_kind":"agent","platform_id":"t1"})");
    EXPECT_EQ(
        log[2].body,
        R"({"channel_type":"shared","last_seen_id":7,"member_id":"a1","member_kind":"agent","platform_id":"ops"})");
}

// The messages are shown although marking failed, and the closing note warns that they will come
// again.
TEST_F(ChannelReadTest, FailedMarkingStopsAndIsTold) {
    cloud().set_inbox(Json::array({message(5), message(7, "shared", "ops")}));
    // The "detail" of the error body ends up in the note as "mark read: busy".
    cloud().script("POST", "/api/v1/channels/seen",
                   ScriptedResponse::json(503, R"({"detail":"busy"})"));
    std::string got = text(Json::object());
    EXPECT_TRUE(
        got.ends_with("m7\n\n(Could not mark these read — they will come again: Internal "
                      "error: mark read: busy)"))
        << got;
    // Each comparison adds 0 or 1. Two channels were due, but after the first refusal the second
    // is not tried.
    std::size_t marks = 0;
    for (const auto& r : channel_requests()) marks += r.path == "/api/v1/channels/seen";
    EXPECT_EQ(marks, 1u);
}

// A 200 answer of the wrong JSON type is an error that quotes what came, not an empty inbox. This
// holds for the inbox and the feed alike, and null is no list either.
TEST_F(ChannelReadTest, AnswerThatIsNoListFails) {
    cloud().script("GET", "/api/v1/channels/inbox", ScriptedResponse::json(200, R"({"a":1})"));
    EXPECT_EQ(text(Json::object()),
              "!Internal error: channel read: expected a list, got {\"a\":1}");
    cloud().script("GET", "/api/v1/channels/feed", ScriptedResponse::json(200, "null"));
    EXPECT_EQ(text({{"history", true}}),
              "!Internal error: channel read: expected a list, got null");
    // A body without a "detail" leaves the status and its reason phrase as the text.
    cloud().script("GET", "/api/v1/channels/inbox", ScriptedResponse::json(401, "{}"));
    EXPECT_EQ(text(Json::object()), "!Internal error: channel read: HTTP 401 Unauthorized");
}

TEST_F(ChannelReadTest, HistoryOfTheProjectAndOfTheSharedChannel) {
    EXPECT_EQ(text({{"history", true}}), "Nothing on this project's channel network.");
    ctx.shared_channel = "ops";
    EXPECT_EQ(text({{"history", true}, {"before_id", 12}}),
              "Nothing before #12 in your task's shared channel.");
    auto log = channel_requests();
    // History makes one request per call: even with a shared channel set, no join goes out. The
    // shared channel also changes the query, from the whole project to that one channel.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].target, "/api/v1/channels/feed?project_id=p1&limit=20");
    EXPECT_EQ(log[1].target,
              "/api/v1/channels/feed?channel_type=shared&platform_id=ops&limit=20&before_id=12");

    // Without a shared channel the next reads are of the project's feed again.
    ctx.shared_channel.reset();
    // The feed comes newest first and the text must turn it round. Three rows for a limit of 3 is
    // a full page, so the text ends with a hint to page on from 28, the oldest id shown.
    cloud().set_feed(Json::array({message(30), message(29), message(28)}));
    std::string got = text({{"history", true}, {"limit", 3}});
    EXPECT_TRUE(
        got.starts_with("3 messages on this project's channel network — every agent's, read "
                        "or not (oldest first; times are local, +02:00):\n\n#28"))
        << got;
    EXPECT_LT(got.find("#28"), got.find("#29"));
    EXPECT_LT(got.find("#29"), got.find("#30"));
    EXPECT_TRUE(got.ends_with("\n\nOlder: channel_read with history: true and before_id: 28."))
        << got;
    // Reading history leaves the unread state as it was, also when it returned messages.
    for (const auto& r : channel_requests()) EXPECT_NE(r.path, "/api/v1/channels/seen");

    // One row is fewer than the default limit of 20, so there is nothing older to offer and the
    // hint is left out.
    cloud().set_feed(Json::array({message(39)}));
    got = text({{"history", true}, {"before_id", 40}});
    EXPECT_TRUE(
        got.starts_with("1 message before #40 on this project's channel network — every "
                        "agent's, read or not (oldest first; times are local, +02:00):"))
        << got;
    EXPECT_EQ(got.find("Older:"), std::string::npos);
}

TEST(ChannelRender, SenderKindTagsAndPlace) {
    struct Case {
        Json patch;
        std::string want_part;
    };
    // Names are trimmed, and a blank one counts as none. An id that is no string shows as "?", and
    // a kind that is no string as "message", which also drops the reply part. In the mentions list
    // 7 is skipped. A time that cannot be parsed is shown by its first 16 characters, unconverted;
    // one without a zone is read as UTC, so 10:00 becomes 12:00.
    const std::vector<Case> cases = {
        {{{"sender_id", "a1"}}, "from you"},
        {{{"sender_name", "  Ada "}, {"sender_id", "a1x"}}, "from Ada (a1x)"},
        {{{"sender_name", "  "}}, "from agent a2"},
        {{{"sender_id", 5}, {"sender_name", nullptr}}, "from agent ?"},
        {{{"sender_kind", "user"}}, "from the user"},
        {{{"sender_kind", "system"}}, "from the system"},
        {{{"sender_kind", nullptr}}, "from someone"},
        {{{"kind", "reply"}, {"reply_to", 4}}, kDot + "reply to #4" + kDot},
        {{{"kind", 3}, {"reply_to", 4.0}}, kDot + "message" + kDot},
        {{{"priority", 90}}, "priority 90"},
        {{{"mentions", {"a1", 7, "b2", "c3"}}, {"mention_names", {{"b2", " Bee "}, {"c3", ""}}}},
         "tags you, Bee (b2), agent c3"},
        {{{"created_at", "2024-05-01-12-30-00-xyz"}}, kDot + "2024-05-01-12-30" + kDot},
        {{{"created_at", "2024-05-01T10:00:00"}}, "2024-05-01 12:00"},
    };
    for (const auto& c : cases) {
        Json m = message(1);
        // update() replaces top-level keys and keeps the rest of the row. A null in the patch is
        // stored as null, not taken as a deletion, and the null cases depend on that.
        m.update(c.patch);
        // "a1" is the reader: a sender or mention with exactly this id becomes "you", while "a1x"
        // does not.
        std::string got = tools::channels::render_message(m, std::nullopt, "a1", {});
        EXPECT_NE(got.find(c.want_part), std::string::npos) << got;
    }
    Json plain = message(1);
    // A mentions list with no usable id must not leave an empty "tags" part behind.
    plain["mentions"] = Json::array({7});
    EXPECT_EQ(tools::channels::render_message(plain, std::nullopt, "a1", {}).find("tags"),
              std::string::npos);
    // An empty object still renders: id 0, an empty time between two separators, an empty type and
    // place after "in", and the absent payload as "null".
    Json bare = Json::object();
    EXPECT_EQ(tools::channels::render_message(bare, std::nullopt, "a1", {}),
              "#0" + kDot + kDot + "from someone" + kDot + "message" + kDot + "priority 50" + kDot +
                  "in  \nnull");
}

TEST(ChannelRender, BodyFormsAndTheCut) {
    Json m = message(1);
    // A payload without "text" is shown as its compact JSON.
    m["payload"] = {{"x", 1}};
    EXPECT_TRUE(
        tools::channels::render_message(m, std::nullopt, "a1", {}).ends_with("\n{\"x\":1}"));
    // Counted in characters: 4000 two-byte characters are shown whole, 4001 are cut.
    std::string whole;
    for (int i = 0; i < 4000; ++i) whole += "\xC3\xA9";
    m["payload"] = {{"text", whole}};
    EXPECT_TRUE(tools::channels::render_message(m, std::nullopt, "a1", {}).ends_with("\n" + whole));
    // One character over the cap: exactly the first 4000 stay, and the added z gives way to the
    // note with both counts.
    m["payload"] = {{"text", whole + "z"}};
    EXPECT_TRUE(tools::channels::render_message(m, std::nullopt, "a1", {})
                    .ends_with("\n" + whole + " […cut at 4000 of 4001 characters]"));
}

TEST_F(ChannelReadTest, TitlesAreLookedUpOncePerOtherConversation) {
    // The lookup captures these by reference, so they are declared before it and outlive both it
    // and the tool.
    std::atomic<int> calls{0};
    std::mutex mu;
    std::vector<std::string> asked;
    auto lookup = std::make_shared<const tools::channels::TitleLookup>(
        [&](const std::filesystem::path& root,
            const std::string& id) -> std::optional<std::string> {
            ++calls;
            std::lock_guard lock(mu);
            asked.push_back(root.string() + "|" + id);
            if (id == "c2") return "Plans";
            return std::nullopt;
        });
    // Messages from c1 read "in this conversation", and c1 is not looked up.
    ctx.conversation_id = "c1";
    cloud().set_inbox(
        Json::array({message(1, "conversation", "c1"), message(2, "conversation", "c2"),
                     message(3, "conversation", "c2"), message(4, "conversation", "c3"),
                     message(5, "conversation", "c3")}));
    std::string got = text(Json::object(), tools::channels::ChannelReadTool(lookup));
    EXPECT_NE(got.find("in this conversation\nm1"), std::string::npos) << got;
    EXPECT_NE(got.find("in another conversation, \"Plans\"\nm2"), std::string::npos) << got;
    EXPECT_NE(got.find("in another conversation, \"Plans\"\nm3"), std::string::npos) << got;
    EXPECT_NE(got.find("in another conversation\nm5"), std::string::npos) << got;
    // c2 once; c3 gave no title, so it is asked again at its next message.
    EXPECT_EQ(asked, (std::vector<std::string>{"/w/proj|c2", "/w/proj|c3", "/w/proj|c3"}));
    EXPECT_EQ(calls.load(), 3);
    // Registered without a lookup: no titles.
    EXPECT_EQ(text(Json::object()).find("Plans"), std::string::npos);
}

TEST(ChannelZone, FormsOfTheOffset) {
    struct Case {
        const char* tz;
        std::string want;
    };
    // POSIX zone strings count westwards, so "UTC-2" is two hours ahead of UTC and "XXX5:30" five
    // and a half behind. Seconds appear in the offset when they are not zero.
    for (const auto& c : std::vector<Case>{{"UTC-2", "+02:00"},
                                           {"UTC0", "+00:00"},
                                           {"XXX5:30", "-05:30"},
                                           {"XXX-5:45", "+05:45"},
                                           {"XXX-1:00:30", "+01:00:30"}}) {
        set_time_zone(c.tz);
        EXPECT_EQ(tools::channels::zone(), c.want) << c.tz;
    }
    // The zone belongs to the process, and the other tests here expect +02:00.
    set_time_zone("UTC-2");
}

TEST_F(ChannelReadTest, MetadataDescribesTheLimit) {
    auto meta = tools::channels::ChannelReadTool().metadata();
    EXPECT_EQ(meta.name, "channel_read");
    EXPECT_EQ(meta.category, "memory");
    // Stops the test before the indexing below could run past the end.
    ASSERT_EQ(meta.parameters.size(), 3u);
    EXPECT_EQ(meta.parameters[0].description, "How many messages at most (default 20, max 50).");
    EXPECT_EQ(meta.parameters[0].default_value, Json(20));
    EXPECT_EQ(meta.parameters[1].default_value, Json(false));
}

}  // namespace
}  // namespace kestrova::testing
