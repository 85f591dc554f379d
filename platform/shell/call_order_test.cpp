// The page's call order on a plain GLib main context: no display is needed.
#include "platform/shell/call_order.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestrova::platform::shell {
namespace {

// Runs the default main context until `done`; the limit only guards against a hang.
template <typename Done>
bool pump_until(Done done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

struct Log {
    std::vector<std::string> ran;
    std::function<void()> call(std::string name) {
        return [this, name] { ran.push_back(name); };
    }
};

TEST(CallOrder, RunsEachPagesCallsInTheirOrder) {
    CallOrder order;
    Log log;
    order.admit("main", CallTurn{"p", 2}, log.call("p2"));
    order.admit("main", CallTurn{"p", 1}, log.call("p1"));
    order.admit("other", CallTurn{"q", 0}, log.call("q0"));  // another window: its own count
    order.admit("main", std::nullopt, log.call("unnumbered"));
    EXPECT_EQ(log.ran, (std::vector<std::string>{"q0", "unnumbered"}));
    order.admit("main", CallTurn{"p", 0}, log.call("p0"));
    EXPECT_EQ(log.ran, (std::vector<std::string>{"q0", "unnumbered", "p0", "p1", "p2"}));
    order.admit("main", CallTurn{"p", 1}, log.call("p1 again"));  // a repeat runs at once
    EXPECT_EQ(log.ran.back(), "p1 again");
}

TEST(CallOrder, ANewPageReleasesWhatTheOldOneLeftWaitingFirst) {
    CallOrder order;
    Log log;
    order.admit("main", CallTurn{"old", 3}, log.call("old3"));
    order.admit("main", CallTurn{"old", 1}, log.call("old1"));
    order.admit("main", CallTurn{"new", 0}, log.call("new0"));
    EXPECT_EQ(log.ran, (std::vector<std::string>{"old1", "old3", "new0"}));
}

TEST(CallOrder, ACallThatNeverComesHoldsTheLaterOnesOnlyForTheGap) {
    CallOrder order;
    Log log;
    order.admit("main", CallTurn{"p", 0}, log.call("p0"));
    order.admit("main", CallTurn{"p", 3}, log.call("p3"));
    order.admit("main", CallTurn{"p", 2}, log.call("p2"));
    EXPECT_EQ(log.ran, (std::vector<std::string>{"p0"}));
    ASSERT_TRUE(pump_until([&] { return log.ran.size() == 3; }));
    EXPECT_EQ(log.ran, (std::vector<std::string>{"p0", "p2", "p3"}));
    // The missing call, late: it is not held back any more, and neither is the next one.
    order.admit("main", CallTurn{"p", 1}, log.call("p1 late"));
    order.admit("main", CallTurn{"p", 4}, log.call("p4"));
    EXPECT_EQ(log.ran, (std::vector<std::string>{"p0", "p2", "p3", "p1 late", "p4"}));
}

TEST(CallOrder, HeldCallsAreDroppedWithTheOrderAndItsTimerWithThem) {
    Log log;
    {
        CallOrder order;
        order.admit("main", CallTurn{"p", 1}, log.call("p1"));
    }
    // Had the gap's timer outlived the order, it would fire here on a destroyed object.
    bool waited = false;
    g_timeout_add(
        CallOrder::kGapMs + 100,
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &waited);
    ASSERT_TRUE(pump_until([&] { return waited; }));
    EXPECT_TRUE(log.ran.empty());
}

}  // namespace
}  // namespace kestrova::platform::shell
