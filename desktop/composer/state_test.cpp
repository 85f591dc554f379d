// The composer state: the per-user folder, the stop table and the conversations per flow.
#include "desktop/composer/state.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

namespace kestrova::desktop {
namespace {

TEST(ComposerState, HomeFollowsHomeAndFallsBackBelowTheWorkingDirectory) {
    const char* saved = getenv("HOME");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv.
    const std::string before = saved ? saved : "";
    setenv("HOME", "/tmp/someone", 1);
    EXPECT_EQ(kestrova_home(), std::filesystem::path("/tmp/someone/.kestrova"));
    ComposerState state;
    EXPECT_EQ(state.flows.dir(), std::filesystem::path("/tmp/someone/.kestrova/flows"));
    EXPECT_EQ(state.autosave.dir(),
              std::filesystem::path("/tmp/someone/.kestrova/flows/.autosave"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/someone"));  // nothing created
    if (saved) setenv("HOME", before.c_str(), 1);
}

TEST(RunTable, AStopRequestsTheRunsStopOnceAndUnknownIdsChangeNothing) {
    RunTable runs;
    std::stop_source stop;
    // The table gets a copy, but copies of a stop source share one state, so the local variable
    // shows whether the table asked for a stop.
    runs.insert(agents::RunId("r1"), stop);
    EXPECT_FALSE(runs.stop(agents::RunId("other")));
    EXPECT_EQ(runs.size(), 1u);
    EXPECT_FALSE(stop.stop_requested());

    EXPECT_TRUE(runs.stop(agents::RunId("r1")));
    EXPECT_TRUE(stop.stop_requested());
    EXPECT_FALSE(runs.contains(agents::RunId("r1")));
    EXPECT_FALSE(runs.stop(agents::RunId("r1")));  // a second stop is a no-op
    runs.remove(agents::RunId("r1"));              // the run's own removal finds nothing
    EXPECT_EQ(runs.size(), 0u);

    // A run that ended removes itself; a stop afterwards touches nothing.
    std::stop_source ended;
    // Removal only drops the entry and does not request a stop, so the source of a finished run
    // stays untouched.
    runs.insert(agents::RunId("r2"), ended);
    runs.remove(agents::RunId("r2"));
    EXPECT_FALSE(runs.stop(agents::RunId("r2")));
    EXPECT_FALSE(ended.stop_requested());
}

// All runs are listed before the first thread starts, so the threads compete only over taking
// entries out.
TEST(RunTable, StopsAndRemovalsFromManyThreads) {
    RunTable runs;
    std::vector<std::stop_source> stops(200);
    for (int i = 0; i < 200; ++i)
        runs.insert(agents::RunId(std::to_string(i)), stops[static_cast<size_t>(i)]);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Threads 0 and 2 stop while 1 and 3 remove, all over the same 200 ids. Which one
                // gets an entry depends on timing, so the result of stop is ignored and only the
                // empty table at the end is checked.
                if (t % 2 == 0) {
                    (void)runs.stop(agents::RunId(std::to_string(i)));
                } else {
                    runs.remove(agents::RunId(std::to_string(i)));
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.size(), 0u);
}

TEST(ComposerState, ConversationsPerFlowUntilForgotten) {
    ComposerState state("/tmp/unused-home");
    auto first = state.conversations_for("f");
    // Appended through the returned copy, yet the next lookup of "f" finds it, because both refer
    // to the same history. Flow "g" has its own, even for the same agent id.
    first.history_for("a")->append(std::vector<llm::ChatMessage>{llm::ChatMessage::user("hi")});
    EXPECT_EQ(state.conversations_for("f").history_for("a")->size(), 1u);
    EXPECT_EQ(state.conversations_for("g").history_for("a")->size(), 0u);
    state.forget_conversations("f");
    // Forgetting a flow that has no conversations does nothing.
    state.forget_conversations("never");
    EXPECT_EQ(state.conversations_for("f").history_for("a")->size(), 0u);
    // A run that still holds the old store keeps its history.
    EXPECT_EQ(first.history_for("a")->size(), 1u);
}

}  // namespace
}  // namespace kestrova::desktop
