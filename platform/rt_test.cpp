/*
 * Checks the runtime's tasks, join sets, channels and one-shot channels by running small jobs on
 * real pool threads and reading back what they return. Latches put the threads in order: a test
 * waits until a task body has begun before it aborts it, because an earlier abort keeps the body
 * from running at all. Failures are read as values, since exceptions and cancellation arrive
 * inside the expected that a join returns. Many tasks write to the test's locals by reference, so
 * those locals are read only after the task has been joined or its set destroyed.
 */
#include "platform/rt.h"

#include <atomic>
#include <latch>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Waits until the token is stopped (a task that only ends when aborted).
void wait_for_stop(std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies this local condition variable and the predicate is always false, so a stop
    // request is what ends the wait. A token that is already stopped returns at once.
    cv.wait(lock, st, [] { return false; });
}

TEST(RtSpawn, ReturnsValueAndVoid) {
    auto h = kestrova::platform::rt::spawn([] { return 41 + 1; });
    auto r = h.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 42);

    std::atomic<bool> ran{false};
    auto v = kestrova::platform::rt::spawn_blocking([&] { ran = true; });
    EXPECT_TRUE(v.join().has_value());
    EXPECT_TRUE(ran);
    // join() gave up the shared state, and a handle without state reports finished.
    EXPECT_TRUE(v.is_finished());
}

TEST(RtSpawn, TaskMayTakeStopToken) {
    // The token comes from the stop source in the handle's shared state, so a stop is possible; a
    // default-constructed token would answer false.
    auto h = kestrova::platform::rt::spawn([](std::stop_token st) { return st.stop_possible(); });
    auto r = h.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
}

TEST(RtSpawn, ExceptionBecomesJoinError) {
    auto h =
        kestrova::platform::rt::spawn([]() -> int { throw std::runtime_error("disk on fire"); });
    auto r = h.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "disk on fire");
    EXPECT_FALSE(r.error().cancelled);

    // An int is not a std::exception, so there is no what() to copy and describe_exception falls
    // back to its fixed text.
    auto odd = kestrova::platform::rt::spawn([] { throw 7; });
    auto r2 = odd.join();
    ASSERT_FALSE(r2.has_value());
    EXPECT_FALSE(r2.error().message.empty());
}

TEST(RtSpawn, AbortStopsCooperativeTaskAndReportsCancelled) {
    std::latch started(1);
    auto h = kestrova::platform::rt::spawn([&](std::stop_token st) {
        started.count_down();
        wait_for_stop(st);
        return 1;
    });
    // Without this wait the abort could arrive before the body starts; run_task would then report
    // cancelled without calling it, and waking a waiting task would go untested.
    started.wait();
    EXPECT_FALSE(h.is_finished());
    h.abort();
    auto r = h.join();
    ASSERT_FALSE(r.has_value());
    // The body returns 1 after it wakes, but run_task looks at the stop source again and puts the
    // cancelled error in place of the value.
    EXPECT_TRUE(r.error().cancelled);
}

TEST(RtSpawn, JoinTwiceIsAnErrorNotACrash) {
    auto h = kestrova::platform::rt::spawn([] { return 1; });
    ASSERT_TRUE(h.join().has_value());
    // The first join released the state, so this one returns an error at once instead of waiting.
    EXPECT_FALSE(h.join().has_value());
}

// Every parent holds its thread until all parents run at once, then waits on a child of its
// own: a pool with fewer threads than parents would hang here.
TEST(RtSpawn, NestedSpawnsNeverDeadlock) {
    constexpr int kParents = 48;
    std::latch all_running(kParents);
    std::vector<kestrova::platform::rt::JoinHandle<int>> parents;
    for (int i = 0; i < kParents; ++i) {
        parents.push_back(kestrova::platform::rt::spawn([&all_running, i] {
            all_running.arrive_and_wait();
            auto child = kestrova::platform::rt::spawn([i] { return i * 2; });
            auto r = child.join();
            return r ? *r : -1;
        }));
    }
    int sum = 0;
    for (auto& p : parents) {
        auto r = p.join();
        ASSERT_TRUE(r.has_value());
        sum += *r;
    }
    // Each parent returns 2 * i, so the total is 2 * (0 + ... + 47) = 48 * 47 = 2256; a failed
    // child would add -1 and spoil it.
    EXPECT_EQ(sum, kParents * (kParents - 1));
}

TEST(RtJoinSet, ResultsComeInFinishingOrder) {
    // The one-shot holds back the task spawned first until the test sends, which fixes the
    // finishing order as the reverse of the spawning order.
    auto [tx, rx] = kestrova::platform::rt::oneshot<int>();
    kestrova::platform::rt::JoinSet<int> set;
    set.spawn([rx = std::move(rx)]() mutable { return rx.recv().value_or(-1); });
    set.spawn([] { return 2; });
    // size() counts tasks that join_next has not handed out yet, so this is 2 even if the second
    // task has already ended.
    EXPECT_EQ(set.size(), 2u);

    auto first = set.join_next();
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ(**first, 2);

    ASSERT_TRUE(tx.send(1));
    auto second = set.join_next();
    ASSERT_TRUE(second && second->has_value());
    EXPECT_EQ(**second, 1);

    EXPECT_EQ(set.size(), 0u);
    EXPECT_FALSE(set.join_next().has_value());
}

TEST(RtJoinSet, AbortAllCancelsAndExceptionsAreResults) {
    kestrova::platform::rt::JoinSet<int> set;
    set.spawn([]() -> int { throw std::runtime_error("bad branch"); });
    // The failing task is the only one that can finish before the abort.
    auto failure = set.join_next();
    ASSERT_TRUE(failure && !failure->has_value());
    EXPECT_EQ(failure->error().message, "bad branch");
    EXPECT_FALSE(failure->error().cancelled);

    std::latch started(2);
    for (int i = 0; i < 2; ++i) {
        set.spawn([&started](std::stop_token st) {
            started.count_down();
            wait_for_stop(st);
            return 0;
        });
    }
    started.wait();
    set.abort_all();
    int cancelled = 0;
    // The loop ends by itself: each join_next lowers the running count, and at zero it returns
    // nullopt rather than waiting.
    while (auto r = set.join_next()) {
        ASSERT_FALSE(r->has_value());
        EXPECT_TRUE(r->error().cancelled);
        ++cancelled;
    }
    EXPECT_EQ(cancelled, 2);
}

TEST(RtJoinSet, DestructionAbortsAndWaitsForRunningTasks) {
    std::atomic<int> stopped{0};
    {
        kestrova::platform::rt::JoinSet<void> set;
        std::latch started(3);
        for (int i = 0; i < 3; ++i) {
            set.spawn([&](std::stop_token st) {
                started.count_down();
                wait_for_stop(st);
                ++stopped;
            });
        }
        // All three bodies must be running before the set is destroyed. A task stopped before its
        // body began would never reach the increment, and the count would stay below 3.
        started.wait();
    }
    // The destructor returned only after every task saw its stop request.
    EXPECT_EQ(stopped.load(), 3);
}

TEST(RtChannel, BoundedSendBlocksWhileFull) {
    auto [tx, rx] = kestrova::platform::rt::bounded_channel<int>(2);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    // try_send takes an lvalue reference, so the value needs a name; this also lets the test see
    // that a refused value was not moved from.
    int third = 3;
    EXPECT_FALSE(tx.try_send(third));
    EXPECT_EQ(third, 3);  // left untouched on failure

    std::latch about_to_send(1);
    // The task gets its own copy of the sender, which counts as a second live sender.
    auto blocked = kestrova::platform::rt::spawn([&, tx = tx]() mutable {
        about_to_send.count_down();
        return tx.send(3);
    });
    about_to_send.wait();
    // Gives the task time to reach the full queue. A slow start cannot fail the check below,
    // because the send has no room until the first recv.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(blocked.is_finished());

    EXPECT_EQ(rx.recv(), 1);
    auto sent = blocked.join();
    ASSERT_TRUE(sent.has_value());
    EXPECT_TRUE(*sent);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), 3);
}

TEST(RtChannel, LastSenderClosesAfterBufferedValuesDrain) {
    auto [tx, rx] = kestrova::platform::rt::unbounded_channel<std::string>();
    {
        // The copy raises the sender count to 2 and its destructor brings it back to 1, so the
        // channel stays open.
        auto copy = tx;
        ASSERT_TRUE(copy.send("a"));
    }
    ASSERT_TRUE(tx.send("b"));
    EXPECT_FALSE(rx.is_closed());  // one sender is still alive
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv(), "a");
    EXPECT_EQ(rx.recv(), "b");
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_TRUE(rx.is_closed());
}

TEST(RtChannel, SendToDroppedReceiverFailsAndWakesBlockedSender) {
    auto [tx, rx] = kestrova::platform::rt::bounded_channel<int>(1);
    ASSERT_TRUE(tx.send(1));
    std::latch about_to_send(1);
    auto blocked = kestrova::platform::rt::spawn([&, tx = tx]() mutable {
        about_to_send.count_down();
        return tx.send(2);
    });
    about_to_send.wait();
    { auto dropped = std::move(rx); }
    auto r = blocked.join();
    ASSERT_TRUE(r.has_value());
    // The result is false whether the receiver went away before or during the wait, because the
    // wait condition and push both look at receiver_alive.
    EXPECT_FALSE(*r);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(3));
}

TEST(RtChannel, AbortReleasesBlockedReceiver) {
    auto [tx, rx] = kestrova::platform::rt::unbounded_channel<int>();
    std::latch waiting(1);
    std::atomic<bool> got_nothing{false};
    auto h = kestrova::platform::rt::spawn([&, rx = std::move(rx)](std::stop_token st) mutable {
        // The body must have begun before the abort, or got_nothing would stay false. The test
        // still holds the sender, so the stop request alone can end the recv.
        waiting.count_down();
        got_nothing = !rx.recv(st).has_value();
    });
    waiting.wait();
    h.abort();
    auto r = h.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().cancelled);
    EXPECT_TRUE(got_nothing);
}

TEST(RtChannel, SendWithStopTokenGivesUpWhenFull) {
    auto [tx, rx] = kestrova::platform::rt::bounded_channel<int>(1);
    ASSERT_TRUE(tx.send(1));
    // This source is separate from the one in the task's handle, so the task is not cancelled and
    // its join yields the plain false from send.
    std::stop_source src;
    std::latch waiting(1);
    auto h = kestrova::platform::rt::spawn([&, tx = tx]() mutable {
        waiting.count_down();
        return tx.send(2, src.get_token());
    });
    waiting.wait();
    src.request_stop();
    auto r = h.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(RtChannel, RecvForTimesOutWithoutClosing) {
    auto [tx, rx] = kestrova::platform::rt::unbounded_channel<int>();
    EXPECT_EQ(rx.recv_for(5ms), std::nullopt);
    EXPECT_FALSE(rx.is_closed());
    ASSERT_TRUE(tx.send(9));
    EXPECT_EQ(rx.recv_for(5ms), 9);
}

TEST(RtChannel, ManyProducersOneConsumer) {
    auto [tx, rx] = kestrova::platform::rt::bounded_channel<int>(4);
    constexpr int kProducers = 4, kEach = 500;
    {
        kestrova::platform::rt::JoinSet<void> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.spawn([tx = tx]() mutable {
                for (int i = 1; i <= kEach; ++i) tx.send(i);
            });
        }
        { auto last = std::move(tx); }
        long long sum = 0;
        int count = 0;
        // recv ends the loop only when no sender is left, so the test's own sender had to go
        // first; otherwise this would wait forever once the producers were done.
        while (auto v = rx.recv()) {
            sum += *v;
            ++count;
        }
        EXPECT_EQ(count, kProducers * kEach);
        // Four producers each send 1 to 500, so 2000 values add up to 4 * 500 * 501 / 2 = 501000.
        // Their order is not fixed, hence the check on count and sum.
        EXPECT_EQ(sum, 1LL * kProducers * kEach * (kEach + 1) / 2);
        while (auto r = producers.join_next()) EXPECT_TRUE(r->has_value());
    }
}

TEST(RtOneshot, SendRecvAndDroppedEnds) {
    {
        auto [tx, rx] = kestrova::platform::rt::oneshot<std::string>();
        auto h = kestrova::platform::rt::spawn(
            [tx = std::move(tx)]() mutable { return tx.send("done"); });
        EXPECT_EQ(rx.recv(), "done");
        EXPECT_EQ(h.join().value_or(false), true);
    }
    {
        auto [tx, rx] = kestrova::platform::rt::oneshot<int>();
        // The sender lives in the closure and is released when the pool drops the job, which wakes
        // the receiver without a value.
        auto h = kestrova::platform::rt::spawn([tx = std::move(tx)]() mutable { (void)tx; });
        EXPECT_EQ(rx.recv(), std::nullopt);  // the sender went away without sending
        EXPECT_TRUE(h.join().has_value());
    }
    {
        auto [tx, rx] = kestrova::platform::rt::oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(1));
    }
    {
        auto [tx, rx] = kestrova::platform::rt::oneshot<int>();
        std::stop_source src;
        src.request_stop();
        // Giving up on a stopped token leaves the receiver connected, so the later send and recv
        // still succeed.
        EXPECT_EQ(rx.recv(src.get_token()), std::nullopt);
        EXPECT_TRUE(tx.send(5));
        EXPECT_EQ(rx.recv(), 5);
    }
}

}  // namespace
