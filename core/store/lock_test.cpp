/*
 * Tests the store lock from its message texts up to its behaviour between threads. A global
 * environment takes one lock before the tests run, so that the first token can be checked whatever
 * the test order. The other tests lock real stores, then compare the holder record, the captured
 * log events and the poison flag with what the guard's lifetime should have left. The timing tests
 * really sleep, because reports begin at one second.
 */
#include "core/store/lock.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "testing/store_support.h"

namespace kestrova::core {
namespace {

using std::chrono::milliseconds;

// The token of the process's very first acquisition, taken before any test runs.
std::uint64_t g_first_token = 0;

// Registered as a global environment because any test that locks a store would use up the first
// token.
class FirstAcquisition : public ::testing::Environment {
  public:
    void SetUp() override {
        // Declared before the store so that it is destroyed after it: the database is closed
        // before its directory is removed.
        StoreTestHome home;
        auto store = Store::open(home.db());
        ASSERT_TRUE(store.has_value()) << store.error().to_string();
        SharedStore shared = make_shared_store(std::move(*store));
        // The guard is a temporary, so the lock is released again at the end of this statement.
        const std::uint64_t token = lock_store(shared).token();
        if (g_first_token == 0) g_first_token = token;  // a repeated run sets up again
    }

  private:
    // A throw-away HOME for the environment's own store.
    struct StoreTestHome {
        StoreTestHome() {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "kestrova-lock-XXXXXX").string();
            // mkdtemp replaces the X's inside pattern's own buffer, so the string must be writable
            // and dir is copied from the result.
            dir = mkdtemp(pattern.data());
            if (const char* h = getenv("HOME")) old = h;
            setenv("HOME", dir.c_str(), 1);
        }
        ~StoreTestHome() {
            setenv("HOME", old.c_str(), 1);
            // With an error code remove_all reports a failure there instead of throwing out of the
            // destructor.
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
        std::filesystem::path db() const { return dir / "kestrova.db"; }
        std::filesystem::path dir;
        std::string old;
    };
};

// GoogleTest takes ownership of the environment and deletes it. The initialiser runs before main,
// in time for the environment's SetUp to precede the tests.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FirstAcquisition);

TEST(StoreLockTokenTest, FirstAcquisitionInTheProcessGetsTokenOne) {
    EXPECT_EQ(g_first_token, 1u);
}

TEST(StoreLockTextTest, LocationText) {
    struct Case {
        const char* file;
        std::uint32_t line;
        const char* text;
    };
    // The cut is at whichever separator comes last, so a path that mixes both kinds still ends in
    // its file name. An empty file leaves just the colon and the line.
    const Case cases[] = {
        {"agent_tools/tools/search", 42, "search:42"},
        {"core\\watcher\\handler", 88, "handler:88"},
        {"mixed/dir\\name.cpp", 7, "name.cpp:7"},
        {"plain.cpp", 1, "plain.cpp:1"},
        {"", 3, ":3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(location_text(Location{c.file, c.line, 9}), c.text) << c.file;
    }
}

TEST(StoreLockTextTest, WaitAndHoldThresholds) {
    const Location here{"tools/search", 42, 1};
    const Location holder{"watcher/handler", 88, 5};
    EXPECT_EQ(wait_message(here, milliseconds(999), std::nullopt), std::nullopt);
    // One microsecond short of a second: rounding to milliseconds before the comparison would let
    // this through.
    EXPECT_EQ(wait_message(here, milliseconds(999) + std::chrono::microseconds(999), holder),
              std::nullopt);
    EXPECT_EQ(wait_message(here, milliseconds(1000), std::nullopt),
              "store lock: search:42 waited 1000ms");
    EXPECT_EQ(wait_message(here, milliseconds(1000), holder),
              "store lock: search:42 waited 1000ms; handler:88 had it when the wait began");
    // 2,500,900 microseconds are 2500.9ms, and the fraction is cut off, not rounded up.
    EXPECT_EQ(wait_message(here, std::chrono::microseconds(2'500'900), std::nullopt),
              "store lock: search:42 waited 2500ms");
    EXPECT_EQ(hold_message(here, milliseconds(999)), std::nullopt);
    EXPECT_EQ(hold_message(here, milliseconds(1500)), "store lock: search:42 held it for 1500ms");
}

class StoreLockTest : public testing::StoreTest {
  protected:
    // Each call wraps a newly opened store in its own mutex, so guards from two calls do not block
    // each other.
    SharedStore shared() { return make_shared_store(open_store()); }
};

TEST_F(StoreLockTest, RecordsTheCallersLocationAndFreshTokens) {
    SharedStore s = shared();
    std::uint64_t first = 0;
    std::uint32_t line = 0;
    {
        // Must stay directly above the lock call: the default source_location argument gives the
        // line of the call, which is this line plus one.
        line = __LINE__ + 1;
        StoreGuard guard = lock_store(s);
        first = guard.token();
        EXPECT_EQ(guard.at().line, line);
        EXPECT_TRUE(location_text(guard.at()).starts_with("lock_test.cpp:"));
        auto holder = current_holder();
        ASSERT_TRUE(holder.has_value());
        EXPECT_EQ(holder->token, first);
        // The guard gives the store.
        EXPECT_TRUE(guard->all_files().has_value());
    }
    // The guard has ended, and its token still matched the record, so the record was erased.
    EXPECT_FALSE(current_holder().has_value());
    StoreGuard again = lock_store_at(s, Location{"x/handler", 88, 0});
    // Only a larger token is expected, not the next number, since all stores in the process share
    // one counter.
    EXPECT_GT(again.token(), first);
    EXPECT_EQ(location_text(again.at()), "handler:88");
}

TEST_F(StoreLockTest, HolderRecordNamesTheLatestAcquisitionOfAnyStore) {
    SharedStore a = shared();
    SharedStore b = make_shared_store(open_store());
    // Optionals let the guards be released in the order of locking, the reverse of what scopes
    // would do.
    std::optional<StoreGuard> ga(lock_store_at(a, Location{"a", 1, 0}));
    std::optional<StoreGuard> gb(lock_store_at(b, Location{"b", 2, 0}));
    EXPECT_EQ(current_holder()->token, gb->token());
    ga.reset();  // an older acquisition leaves the newer record alone
    ASSERT_TRUE(current_holder().has_value());
    EXPECT_EQ(current_holder()->at.file, "b");
    gb.reset();
    EXPECT_FALSE(current_holder().has_value());
}

TEST_F(StoreLockTest, SerialisesUseOfTheStoreAcrossThreads) {
    SharedStore s = shared();
    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    long unguarded_counter = 0;  // touched only under the lock
    // Each thread appends only to its own vector, so these need no lock of their own.
    std::vector<std::uint64_t> tokens[kThreads];
    {
        // The jthreads join when this block ends, so the counter and the tokens are complete
        // before they are read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRounds; ++i) {
                    StoreGuard g = lock_store(s);
                    tokens[t].push_back(g.token());
                    ++unguarded_counter;
                    auto key = g->file_key("/p/a.rs");
                    EXPECT_EQ(key, "/p/a.rs");
                }
            });
        }
    }
    EXPECT_EQ(unguarded_counter, kThreads * kRounds);
    std::set<std::uint64_t> unique;
    for (auto& v : tokens) unique.insert(v.begin(), v.end());
    // 8 threads times 50 rounds must give 400 different tokens; a token handed out twice would
    // make the set smaller.
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kRounds));
}

TEST_F(StoreLockTest, LongWaitIsReportedWithTheHolder) {
    SharedStore s = shared();
    testing::LogCapture log;
    // Set just before the waiter asks for the lock, so it shows that the thread runs, not that it
    // is blocked yet. The 600ms beyond the reporting threshold cover that gap.
    std::atomic<bool> waiter_started{false};
    std::optional<StoreGuard> held(lock_store_at(s, Location{"core/watcher/handler", 88, 0}));
    std::jthread waiter([&] {
        waiter_started = true;
        StoreGuard g = lock_store_at(s, Location{"tools/search", 42, 0});
    });
    while (!waiter_started) std::this_thread::yield();
    // Long enough that the waiter's whole-second wait holds even on a loaded machine.
    std::this_thread::sleep_for(milliseconds(1600));
    // Must come before the join: the waiter cannot finish while this guard holds the mutex.
    held.reset();
    waiter.join();
    bool found = false;
    for (const Event& e : log.events()) {
        // The first guard was held for over a second too, so its hold report is in the log as well
        // and is skipped here.
        if (e.message.find("waited") == std::string::npos) continue;
        found = true;
        EXPECT_EQ(e.level, Level::Info);
        EXPECT_EQ(e.target, "kestrova_core::store::lock");
        EXPECT_TRUE(e.message.starts_with("store lock: search:42 waited ")) << e.message;
        EXPECT_TRUE(e.message.ends_with("ms; handler:88 had it when the wait began")) << e.message;
    }
    EXPECT_TRUE(found);
}

TEST_F(StoreLockTest, LongHoldIsReportedAtRelease) {
    SharedStore s = shared();
    testing::LogCapture log;
    {
        StoreGuard g = lock_store_at(s, Location{"tools/refs", 7, 0});
        std::this_thread::sleep_for(milliseconds(1100));
        // A long hold is silent while it lasts; the report is made by the guard's destructor.
        EXPECT_TRUE(log.events().empty());
    }
    auto messages = log.messages("kestrova_core::store::lock");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("store lock: refs:7 held it for ")) << messages[0];
    const long ms =
        std::stol(messages[0].substr(std::string("store lock: refs:7 held it for ").size()));
    // The hold is timed from before the sleep, and sleep_for never returns early, so 1100 is a
    // firm lower bound. No upper bound is set, as a loaded machine may take longer.
    EXPECT_GE(ms, 1100);
}

TEST_F(StoreLockTest, ShortUseReportsNothing) {
    SharedStore s = shared();
    testing::LogCapture log;
    { StoreGuard g = lock_store(s); }
    { StoreGuard g = lock_store(s); }
    EXPECT_TRUE(log.events().empty());
}

TEST_F(StoreLockTest, ExceptionWhileHeldPoisonsAndTheNextLockClearsIt) {
    SharedStore s = shared();
    testing::LogCapture log;
    // The exception is caught inside the thread, since one that left it would end the process.
    std::jthread tool([&] {
        try {
            StoreGuard g = lock_store(s);
            // Declared after the guard, so it is destroyed first: the rollback happens while the
            // lock is still held, and only then does the guard mark the store poisoned.
            auto scope = g->begin_write();
            ASSERT_TRUE(scope.has_value());
            ASSERT_TRUE(g->upsert_file("/p/a.rs", "rust", 1, "h", 1, std::nullopt).has_value());
            throw std::runtime_error("tool failed");
        } catch (const std::runtime_error&) {
        }
    });
    tool.join();
    // Asked with no guard alive, because is_poisoned takes the same mutex and would block on it.
    EXPECT_TRUE(s->is_poisoned());
    {
        StoreGuard g = lock_store_at(s, Location{"tools/symbols", 12, 0});
        // The write scope rolled back as the exception passed; the store carries on.
        EXPECT_TRUE(g->is_autocommit());
        auto files = g->all_files();
        ASSERT_TRUE(files.has_value());
        EXPECT_TRUE(files->empty());
    }
    EXPECT_FALSE(s->is_poisoned());
    // Just the error: the lock was neither awaited nor held for a second, so no wait or hold
    // report joins it.
    ASSERT_EQ(log.events().size(), 1u);
    EXPECT_EQ(log.events()[0].level, Level::Error);
    EXPECT_EQ(log.events()[0].message,
              "store lock: a panic left it poisoned; cleared at symbols:12 and carrying on (the "
              "panic is the line before this in the log)");
    // Cleared once: the next lock is quiet.
    { StoreGuard g = lock_store(s); }
    EXPECT_EQ(log.events().size(), 1u);
}

TEST_F(StoreLockTest, LockTakenWhileAnExceptionIsAlreadyInFlightDoesNotPoison) {
    SharedStore s = shared();
    struct LocksInDestructor {
        SharedStore s;
        // Runs during unwinding, so one exception is in flight both when the lock is taken and
        // when it is released. The count has not grown, 1 against 1, and the store stays
        // unpoisoned.
        ~LocksInDestructor() { StoreGuard g = lock_store(s); }
    };
    try {
        // Lives inside the try block so that the throw below destroys it before the handler is
        // entered.
        LocksInDestructor l{s};
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(s->is_poisoned());
}

}  // namespace
}  // namespace kestrova::core
