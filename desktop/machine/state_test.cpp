/*
 * Checks the caching, stopping and failure rules of MachineState through its public calls. The
 * fake clock does double duty: it moves time by exact amounts, and its on_now hook runs code in
 * the middle of a sample, which lets a test throw there or hold the sample while another thread
 * calls stop.
 */
#include "desktop/machine/state.h"

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/machine/test_support.h"
#include "testing/fake_machine.h"

namespace kestrova::desktop::machine {
namespace {

using namespace std::chrono_literals;

struct StateTest : MachineTest {
    void SetUp() override {
        m.cpuinfo("Example CPU", 4, 2);
        m.cpu_times(100, 900, 4);
        m.meminfo(1024, 512);
        m.process(1000, 1, 0, 1);
    }
    MachineState state() { return MachineState(fake_host(m, clock)); }
};

TEST_F(StateTest, AnswersFromTheCacheForLessThan200Milliseconds) {
    MachineState st(fake_host(m, clock));
    auto first = st.sample();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->memory->used, 512u * 1024);
    EXPECT_FALSE(first->cpu.machine_pct.has_value());

    // Less available memory would raise the used amount, so an unchanged answer shows that the
    // cache was used.
    m.meminfo(1024, 256);
    clock->advance(199'999'999ns);
    auto cached = st.sample();
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(*cached, *first);  // nothing was read again

    // This completes exactly 200 ms, the first age at which the picture is measured again: 1024 -
    // 256 = 768 KiB used.
    clock->advance(1ns);
    auto fresh = st.sample();
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->memory->used, 768u * 1024);
    EXPECT_TRUE(fresh->cpu.machine_pct.has_value());
}

TEST_F(StateTest, StopDropsTheSamplerAndTheNextSampleStartsUnprimed) {
    MachineState st(fake_host(m, clock));
    st.stop();  // nothing to stop
    EXPECT_FALSE(st.has_sampler());
    ASSERT_TRUE(st.sample().has_value());
    clock->advance(1s);
    EXPECT_TRUE(st.sample()->cpu.app_pct.has_value());
    st.stop();
    EXPECT_FALSE(st.has_sampler());
    clock->advance(1s);
    auto after = st.sample();
    ASSERT_TRUE(after.has_value());
    // The replacement sampler has no earlier pass to compare with, so its loads are empty although
    // a second went by.
    EXPECT_FALSE(after->cpu.app_pct.has_value());
    EXPECT_FALSE(after->cpu.machine_pct.has_value());
}

TEST_F(StateTest, AFailureInsideASamplePoisonsTheState) {
    MachineState st(fake_host(m, clock));
    ASSERT_TRUE(st.sample().has_value());
    clock->advance(1s);
    // The sampler reads the clock to judge the age of its cache, so the exception comes from
    // inside the sample.
    clock->on_now([] { throw std::runtime_error("clock broke"); });
    auto failed = st.sample();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "machine sample task failed: clock broke");
    // The clock works again from here on, which shows that the later errors come from the stored
    // poisoned state.
    clock->on_now(nullptr);
    for (int i = 0; i < 2; ++i) {
        auto again = st.sample();
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), "machine sampler is poisoned");
    }
    st.stop();  // does nothing on a poisoned state
    // stop returned before its reset, so the old sampler is still held.
    EXPECT_TRUE(st.has_sampler());
    EXPECT_EQ(st.sample().error(), "machine sampler is poisoned");
}

TEST_F(StateTest, StopDuringASampleDoesNotWaitAndTheSampleDropsTheSampler) {
    MachineState st(fake_host(m, clock));
    ASSERT_TRUE(st.sample().has_value());
    clock->advance(1s);

    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, release = false;
    // Blocks the sampling thread at its first clock reading, while it holds the state's lock.
    // Since release stays true afterwards, later readings in the same sample pass straight
    // through.
    clock->on_now([&] {
        std::unique_lock lock(mu);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    std::optional<std::expected<MachineSample, std::string>> result;
    std::thread sampler([&] { result = st.sample(); });
    {
        std::unique_lock lock(mu);
        // Without this wait stop could run before the sample has taken the lock and would then
        // drop the sampler directly, missing the case under test.
        cv.wait(lock, [&] { return inside; });
    }
    st.stop();  // returns although the sample holds the lock
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    sampler.join();
    clock->on_now(nullptr);
    ASSERT_TRUE(result && result->has_value());
    EXPECT_TRUE((*result)->cpu.app_pct.has_value());  // the running sample finished normally
    EXPECT_FALSE(st.has_sampler());
    clock->advance(1s);
    // A fresh sampler was created, so it has no load yet.
    EXPECT_FALSE(st.sample()->cpu.app_pct.has_value());
}

TEST_F(StateTest, ConcurrentSamplesAndStops) {
    MachineState st(fake_host(m, clock));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto s = st.sample();
                // Cached, fresh and first samples all report four threads, so this check holds
                // however the stops fall between them.
                if (!s || s->cpu.threads != 4) ++failures;
                // Steps of 50 ms from several threads mix cached answers with full samples.
                clock->advance(50ms);
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        st.stop();
        std::this_thread::yield();
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kestrova::desktop::machine
