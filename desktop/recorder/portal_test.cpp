/*
 * Runs the portal client against a fake desktop portal and compares what the client returns with
 * what the fake recorded. Each fixture test has a main context of its own, pushed as the thread's
 * default, because the client's signals arrive through it. A test configures the fake, starts it,
 * and only then connects and opens a session, so the configured answers are in place for the first
 * call. The last test needs neither and checks tokens and object paths alone.
 */
#include "desktop/recorder/portal.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "testing/fake_portal/fake_portal.h"

namespace kestrova::desktop::recorder {
namespace {

using namespace std::chrono_literals;

// The calling thread's own context, as the recording thread has it.
class PortalClient : public ::testing::Test {
  protected:
    void SetUp() override {
        context = g_main_context_new();
        // Has to come before a client subscribes to a signal, since GDBus ties a subscription to
        // the default context of that moment. Without it the signals would go to the global
        // context, which the client does not iterate.
        g_main_context_push_thread_default(context);
    }
    void TearDown() override {
        // After the pop, the loop runs what is still queued, such as the release of data from
        // ended subscriptions, before the context goes away.
        g_main_context_pop_thread_default(context);
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_unref(context);
    }
    Portal connect() {
        auto p = Portal::connect(context);
        // Throws because an ASSERT cannot be used in a function that returns a value. GoogleTest
        // reports the exception as a failure of the test.
        if (!p) throw std::runtime_error(p.error());
        return std::move(*p);
    }
    // A client on a fresh connection and the session it opened (an exception when none opens).
    std::pair<Portal, std::string> open_session() {
        Portal portal = connect();
        auto session = portal.create_session();
        if (!session) throw std::runtime_error("no session: " + failure_of(session.error()));
        return {std::move(portal), std::move(*session)};
    }
    // Turns both kinds of error into one string, so a table can hold "<cancelled>" beside real
    // messages.
    static std::string failure_of(const PortalError& e) {
        return e.cancelled ? "<cancelled>" : e.text;
    }
    // A recorded call starts with the interface and method, followed by the object path. A prefix
    // can therefore ask for the method alone or for the method on one object.
    static bool called(const testing::FakePortal& fake, std::string_view prefix) {
        for (const auto& c : fake.calls()) {
            if (c.starts_with(prefix)) return true;
        }
        return false;
    }

    GMainContext* context = nullptr;
};

// Goes once through the steps in the order the portal expects, checking after each both the
// client's result and what reached the fake.
TEST_F(PortalClient, WholeSessionAgainstAWillingDesktop) {
    testing::FakePortal fake;
    Portal portal = connect();
    EXPECT_FALSE(portal.sender_name().empty());
    EXPECT_EQ(portal.sender_name().find_first_of(":."), std::string::npos);
    auto session = portal.create_session();
    ASSERT_TRUE(session.has_value()) << failure_of(session.error());
    EXPECT_EQ(*session, fake.session());
    ASSERT_TRUE(portal.select_sources(*session, 3).has_value());
    const std::string options = fake.options_of("SelectSources");
    // The options are compared in GVariant's text form, where the angle brackets mark a boxed
    // value.
    EXPECT_NE(options.find("'types': <uint32 3>"), std::string::npos) << options;
    EXPECT_NE(options.find("'multiple': <false>"), std::string::npos) << options;
    EXPECT_NE(options.find("'cursor_mode': <uint32 2>"), std::string::npos) << options;
    // The client does not ask the desktop to remember the choice, so no option with "persist" in
    // its name may be sent.
    EXPECT_EQ(options.find("persist"), std::string::npos) << options;
    auto streams = portal.start(*session, "x11:fff", nullptr);
    ASSERT_TRUE(streams.has_value()) << failure_of(streams.error());
    ASSERT_EQ(streams->size(), 1u);
    EXPECT_EQ(streams->front().node_id, 42u);
    // The size has to arrive unchanged; 641 and 481 are odd, and the client does not round them.
    EXPECT_EQ(streams->front().width, 641);
    EXPECT_EQ(streams->front().height, 481);
    EXPECT_EQ(streams->front().source_type, 1u);
    EXPECT_EQ(fake.parent_window(), "x11:fff");
    auto fd = portal.open_pipewire_remote(*session);
    ASSERT_TRUE(fd.has_value()) << fd.error();
    EXPECT_GE(*fd, 0);
    ::close(*fd);
    portal.close_session(*session);
    EXPECT_TRUE(called(fake, "org.freedesktop.portal.Session.Close " + *session));
    // Each request carried its own token, and the predicted path was the one answered on.
    EXPECT_NE(fake.options_of("CreateSession"), fake.options_of("Start"));
}

// The fake answers on a path other than the predicted one, so the client has to change its
// subscription to the returned path. If it stayed on the first, create_session would end in a
// time-out.
TEST_F(PortalClient, AMovedRequestPathStillDeliversTheResponse) {
    testing::FakePortalConfig config;
    config.move_request_path = true;
    testing::FakePortal fake(config);
    Portal portal = connect();
    auto session = portal.create_session();
    ASSERT_TRUE(session.has_value()) << failure_of(session.error());
    ASSERT_TRUE(portal.select_sources(*session, 3).has_value());
    auto streams = portal.start(*session, "", nullptr);
    ASSERT_TRUE(streams.has_value()) << failure_of(streams.error());
    EXPECT_EQ(streams->front().node_id, 42u);
}

// Each row makes one method answer with a code while the others succeed. Code 1 is a cancel; 2 and
// the unknown 7 must read the same.
TEST_F(PortalClient, ResponseCodesOtherThanZero) {
    struct Case {
        std::string method;
        uint32_t code;
        std::string outcome;
    } cases[] = {
        {"Start", 1, "<cancelled>"},
        {"Start", 2, "The desktop ended Start without an answer"},
        {"Start", 7, "The desktop ended Start without an answer"},
        {"CreateSession", 2, "The desktop ended CreateSession without an answer"},
        {"SelectSources", 1, "<cancelled>"},
    };
    for (const auto& c : cases) {
        testing::FakePortalConfig config;
        config.codes[c.method] = c.code;
        testing::FakePortal fake(config);
        Portal portal = connect();
        std::optional<PortalError> error;
        // The chain goes on only while the steps succeed, so the error kept is that of the first
        // failing step. For the SelectSources row, start is not reached.
        auto session = portal.create_session();
        if (!session) {
            error = session.error();
        } else if (auto s = portal.select_sources(*session, 3); !s) {
            error = s.error();
        } else if (auto st = portal.start(*session, "", nullptr); !st) {
            error = st.error();
        }
        ASSERT_TRUE(error.has_value()) << c.method << " " << c.code;
        EXPECT_EQ(failure_of(*error), c.outcome) << c.method << " " << c.code;
    }
}

TEST_F(PortalClient, ADesktopThatNeverAnswersIsGivenUpOnAndItsRequestClosed) {
    testing::FakePortalConfig config;
    // The fake takes the Start call but sends no Response for it.
    config.silent = {"Start"};
    testing::FakePortal fake(config);
    auto [portal, session] = open_session();
    const std::string token = next_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // Calls request directly because start would wait for its fixed hour; here the limit is 300ms.
    // The token goes into the options and into the argument, as start does it, so that both sides
    // mean the same request path.
    auto got = portal.request("Start", g_variant_new("(osa{sv})", session.c_str(), "", &options),
                              token, 300ms, nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(failure_of(got.error()), "The desktop did not answer Start");
    // The Close must go to this very request, so the whole path with sender and token is compared.
    EXPECT_TRUE(called(
        fake, "org.freedesktop.portal.Request.Close /org/freedesktop/portal/desktop/request/" +
                  portal.sender_name() + "/" + token));
}

TEST_F(PortalClient, AStopWhileThePickerIsOpenCancelsAndClosesTheRequest) {
    testing::FakePortalConfig config;
    config.silent = {"Start"};
    testing::FakePortal fake(config);
    auto [portal, session] = open_session();
    ASSERT_TRUE(portal.select_sources(session, 3).has_value());
    int rounds = 0;
    // Answers false for rounds 1 to 3 and true for the fourth. The count of 4 below shows that the
    // client asks once a round and stops asking after the first true.
    auto got = portal.start(session, "", [&rounds] { return ++rounds > 3; });
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().cancelled);
    EXPECT_EQ(rounds, 4);
    EXPECT_TRUE(called(fake, "org.freedesktop.portal.Request.Close"));
}

// A missing list and an empty list must give the same error, while a stream with few details is
// still accepted.
TEST_F(PortalClient, StreamsTheDesktopDescribesPoorly) {
    // No list of streams at all, and an empty one.
    testing::FakePortalConfig none, empty;
    none.streams_present = false;
    empty.streams = {};
    for (const testing::FakePortalConfig& config : {none, empty}) {
        testing::FakePortal fake(config);
        auto [portal, session] = open_session();
        auto got = portal.start(session, "", nullptr);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(failure_of(got.error()), "The desktop shared nothing");
    }
    {
        testing::FakePortalConfig config;
        // Stream 7 has neither size nor source type and must keep the zeros of PortalStream.
        // Stream 8 follows it to show that a sparse entry does not end the list.
        config.streams = {testing::FakeStream{7, std::nullopt, std::nullopt},
                          testing::FakeStream{8, std::pair{10, 20}, 2u}};
        testing::FakePortal fake(config);
        auto [portal, session] = open_session();
        auto got = portal.start(session, "", nullptr);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->size(), 2u);
        EXPECT_EQ((*got)[0].node_id, 7u);
        EXPECT_EQ((*got)[0].width, 0);
        EXPECT_EQ((*got)[0].height, 0);
        EXPECT_EQ((*got)[0].source_type, 0u);
        EXPECT_EQ((*got)[1].source_type, 2u);
    }
}

// The client asks for 3 in each row, so the expected types are 3 masked with the offer: an offer
// of 2 gives 2, and 4 gives nothing. An offer that is absent counts as 1. The cursor is expected
// where the modes contain the bit 2, as 7 and 2 do.
TEST_F(PortalClient, SourceTypesAndTheCursorFollowWhatTheDesktopOffers) {
    struct Case {
        std::optional<uint32_t> source_types;
        std::optional<uint32_t> cursor_modes;
        std::string types;  // empty: refused
        bool cursor;
    } cases[] = {
        {3u, 7u, "<uint32 3>", true},
        {1u, 2u, "<uint32 1>", true},
        {std::nullopt, 4u, "<uint32 1>", false},
        {2u, 1u, "<uint32 2>", false},
        {3u, std::nullopt, "<uint32 3>", false},
        {4u, 7u, "", false},
    };
    for (const auto& c : cases) {
        testing::FakePortalConfig config;
        config.source_types = c.source_types;
        config.cursor_modes = c.cursor_modes;
        testing::FakePortal fake(config);
        auto [portal, session] = open_session();
        auto selected = portal.select_sources(session, 3);
        // Read before the branch, because the refused row needs it too: the empty text there shows
        // that no SelectSources call was sent.
        const std::string options = fake.options_of("SelectSources");
        if (c.types.empty()) {
            ASSERT_FALSE(selected.has_value());
            EXPECT_EQ(failure_of(selected.error()),
                      "This desktop cannot share a screen or a window");
            EXPECT_EQ(options, "");
            continue;
        }
        ASSERT_TRUE(selected.has_value());
        EXPECT_NE(options.find("'types': " + c.types), std::string::npos) << options;
        // Compares presence with the expected bool, so the rows without a cursor also check that
        // the option was left out.
        EXPECT_EQ(options.find("cursor_mode") != std::string::npos, c.cursor) << options;
    }
}

TEST_F(PortalClient, ADesktopWithoutTheServiceIsToldApartBeforeAnyCall) {
    testing::FakePortalConfig config;
    // Without a version the property query fails, which the client takes as a missing service.
    config.version = std::nullopt;
    testing::FakePortal fake(config);
    Portal portal = connect();
    auto session = portal.create_session();
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(failure_of(session.error()),
              "This desktop has no screen-share service (xdg-desktop-portal with a ScreenCast "
              "backend)");
    // The client must stop at the query. A CreateSession sent anyway would give a general refusal
    // in place of this message.
    EXPECT_FALSE(called(fake, "org.freedesktop.portal.ScreenCast.CreateSession"));
}

// The first handle is missing and fails in create_session itself. The second is a string but no
// object path, so it is returned as it came and refused by the methods that use it.
TEST_F(PortalClient, SessionHandlesThatCannotBeUsed) {
    {
        testing::FakePortalConfig config;
        config.session_handle = "none";
        testing::FakePortal fake(config);
        Portal portal = connect();
        auto session = portal.create_session();
        ASSERT_FALSE(session.has_value());
        EXPECT_EQ(failure_of(session.error()), "The desktop opened no screen-share session");
    }
    testing::FakePortalConfig config;
    config.session_handle = "bad";
    testing::FakePortal fake(config);
    Portal portal = connect();
    auto session = portal.create_session();
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(*session, "session one");
    auto selected = portal.select_sources(*session, 3);
    ASSERT_FALSE(selected.has_value());
    EXPECT_TRUE(
        failure_of(selected.error()).starts_with("The desktop gave an unusable session name: "))
        << failure_of(selected.error());
    // This method makes the same check by itself, so it is tried apart from select_sources.
    auto fd = portal.open_pipewire_remote(*session);
    ASSERT_FALSE(fd.has_value());
    EXPECT_TRUE(fd.error().starts_with("The desktop gave an unusable session name: "));
    // The refusal happens in the client, before anything with the bad path goes out on the bus.
    EXPECT_FALSE(called(fake, "org.freedesktop.portal.ScreenCast.SelectSources"));
}

TEST_F(PortalClient, PipeWireRemoteRefused) {
    testing::FakePortalConfig config;
    config.refuse_pipewire = true;
    testing::FakePortal fake(config);
    auto [portal, session] = open_session();
    auto fd = portal.open_pipewire_remote(session);
    ASSERT_FALSE(fd.has_value());
    // The client puts its own words in front and keeps GLib's text, including the "GDBus.Error:"
    // prefix and the error name.
    EXPECT_EQ(fd.error(),
              "The screen's stream could not be opened: "
              "GDBus.Error:org.freedesktop.portal.Error.Failed: no PipeWire here");
}

TEST_F(PortalClient, TheClosedSignalSetsTheFlagWhenTheContextIsIterated) {
    testing::FakePortal fake;
    auto [portal, session] = open_session();
    auto closed = std::make_shared<bool>(false);
    const unsigned watch = portal.watch_closed(session, closed);
    // A round trip makes sure the subscription reached the bus before the signal is sent.
    (void)portal.property_u32("version");
    fake.emit_closed();
    // Waits at most 500 times 10 ms, 5 seconds, and leaves as soon as the flag is set. Nothing
    // else iterates the context here, so without the inner loop the flag would stay false however
    // long the wait.
    for (int i = 0; i < 500 && !*closed; ++i) {
        while (g_main_context_iteration(context, FALSE)) {
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(*closed);
    portal.unwatch(watch);
}

// A plain TEST, since tokens and path checks need no context and no bus.
TEST(PortalTokens, AreNeverEqualAndCarryTheProcess) {
    const std::string a = next_token();
    const std::string b = next_token();
    EXPECT_NE(a, b);
    const std::string prefix = "kestrova_" + std::to_string(::getpid()) + "_";
    EXPECT_TRUE(a.starts_with(prefix)) << a;
    // The counter goes up by one for each token, so "_5" is followed by "_6". This holds because
    // nothing takes a token between the two calls.
    EXPECT_EQ(std::stoul(b.substr(prefix.size())), std::stoul(a.substr(prefix.size())) + 1);
    EXPECT_TRUE(object_path("/org/freedesktop/portal/desktop/session/1_2/t").has_value());
    EXPECT_FALSE(object_path("").has_value());
    // Starts with a slash but has an empty element in the middle, so it shows that more than the
    // first character is checked.
    EXPECT_FALSE(object_path("/a//b").has_value());
}

}  // namespace
}  // namespace kestrova::desktop::recorder
