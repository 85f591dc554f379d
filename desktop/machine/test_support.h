#pragma once

// Test helpers: a clock the test drives, a host that reads a fake machine, and a fixture holding
// both.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/machine/platform.h"
#include "testing/fake_machine.h"

namespace kestrova::desktop::machine {

// Time moves only when the test says so, or when the code under test sleeps: a sleep really
// waits (so a child process gets to run) and moves the clock by exactly its length.
class FakeClock {
  public:
    Instant now() const {
        std::lock_guard lock(mutex_);
        if (on_now_) on_now_();
        return t_;
    }
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard lock(mutex_);
        t_ += d;
    }
    void sleep(std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
        advance(d);
    }
    // Runs on every reading of the clock (to make a sample fail or stall on purpose).
    void on_now(std::function<void()> f) {
        std::lock_guard lock(mutex_);
        on_now_ = std::move(f);
    }

  private:
    mutable std::mutex mutex_;
    Instant t_ = Instant{} + std::chrono::hours(1);
    std::function<void()> on_now_;
};

inline Host fake_host(const testing::FakeMachine& m, const std::shared_ptr<FakeClock>& clock,
                      std::optional<std::uint32_t> own_pid = 1000) {
    Host h;
    h.roots.proc = m.proc;
    h.roots.sys = m.sys;
    h.roots.etc = m.etc;
    h.roots.path = m.bin.string();
    h.now = [clock] { return clock->now(); };
    h.sleep = [clock](std::chrono::milliseconds d) { clock->sleep(d); };
    h.own_pid = [own_pid] { return own_pid; };
    h.page_size = 4096;
    h.ticks_per_second = 100;
    return h;
}

// A fake machine and a clock, for a host made with fake_host.
struct MachineTest : ::testing::Test {
    testing::FakeMachine m;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

}  // namespace kestrova::desktop::machine
