/*
 * Checks the reply and channel rules without a web view. A recording sink collects what responders
 * send, and a fake page collects channel messages, so each test can compare the kind, order and
 * text of what came out. Inner scopes end the responders' lives before the checks, because
 * dropping the last copy may itself produce an answer.
 */
#include "platform/shell/ipc.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrova::platform::shell {
namespace {

struct Answers {
    std::vector<std::pair<ReplyKind, std::string>> got;
    Responder responder() {
        // The sink keeps a pointer to this object, so it must outlive its responders and stay
        // where it is.
        return Responder([this](ReplyKind k, std::string p) { got.emplace_back(k, std::move(p)); });
    }
};

TEST(Responder, AnswersExactlyOnce) {
    Answers a;
    {
        Responder r = a.responder();
        Responder copy = r;
        r.resolve(nlohmann::json{{"x", 1}});
        copy.reject("late");
        r.resolve_raw("late too");
        EXPECT_TRUE(copy.answered());
    }
    ASSERT_EQ(a.got.size(), 1u);
    EXPECT_EQ(a.got[0].first, ReplyKind::Json);
    EXPECT_EQ(a.got[0].second, R"({"x":1})");
}

TEST(Responder, DroppedUnansweredRejects) {
    Answers a;
    { Responder r = a.responder(); }
    ASSERT_EQ(a.got.size(), 1u);
    EXPECT_EQ(a.got[0].first, ReplyKind::Error);
    EXPECT_EQ(a.got[0].second, "the command ended without an answer");
}

TEST(Responder, RawAndInvalidUtf8Json) {
    Answers a;
    // The length is given because the bytes start with a NUL, which would otherwise end the string
    // at once.
    a.responder().resolve_raw(std::string("\0\xff", 2));
    a.responder().resolve(nlohmann::json(std::string("bad\xff")));
    ASSERT_EQ(a.got.size(), 2u);
    EXPECT_EQ(a.got[0].second, std::string("\0\xff", 2));
    // The invalid byte 0xff comes out as U+FFFD, whose UTF-8 form is EF BF BD.
    EXPECT_EQ(a.got[1].second, "\"bad\xEF\xBF\xBD\"");
}

TEST(Responder, ConcurrentAnswersGiveOne) {
    std::atomic<int> count{0};
    {
        Responder r([&](ReplyKind, std::string) { ++count; });
        // Declared after the responder, so the threads are joined before it is destroyed, and the
        // count is final once the scope closes.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i) threads.emplace_back([r, i] { r.resolve(i); });
    }
    EXPECT_EQ(count.load(), 1);
}

struct FakePage : ChannelTarget {
    std::vector<std::pair<uint64_t, std::string>> got;
    bool deliver_channel(uint64_t id, std::string json_text) override {
        got.emplace_back(id, std::move(json_text));
        return true;
    }
};

TEST(Invocation, HeadersAndChannels) {
    auto page = std::make_shared<FakePage>();
    Invocation inv;
    inv.headers = {
        {"X-Width", "7"}, {"x-width", "8"}, {"content-type", "application/octet-stream"}};
    inv.page = page;
    EXPECT_EQ(inv.header("x-width"), "7");
    EXPECT_EQ(inv.header("X-HEIGHT"), std::nullopt);
    EXPECT_EQ(parse_channel_tag("kestrova-channel:17"), 17u);
    // In turn: no digits, trailing text, the wrong prefix, and a sign that unsigned parsing does
    // not accept.
    for (const char* bad :
         {"kestrova-channel:", "kestrova-channel:1x", "channel:1", "kestrova-channel:-1"}) {
        EXPECT_EQ(parse_channel_tag(bad), std::nullopt) << bad;
    }
    auto ch = inv.channel("kestrova-channel:4");
    ASSERT_TRUE(ch);
    EXPECT_TRUE(ch->send({{"n", 1}}));
    EXPECT_TRUE(ch->send("two"));
    ASSERT_EQ(page->got.size(), 2u);
    EXPECT_EQ(page->got[0], (std::pair<uint64_t, std::string>{4, R"({"n":1})"}));
    EXPECT_EQ(page->got[1].second, "\"two\"");
    // This was the only owning reference; the invocation and the channel hold weak ones.
    page.reset();
    EXPECT_FALSE(ch->send(1));  // the page has gone
}

}  // namespace
}  // namespace kestrova::platform::shell
