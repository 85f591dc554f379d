/*
 * Exercises the event bus that drops everything, the fixed numbers of ChangeKind, and the
 * broadcast channel underneath: who sees which value, what overflow discards, and how closing and
 * waking work.
 */
#include "core/events/bus.h"

#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

TEST(NoopBus, DropsEventsAndHandsOutClosedReceivers) {
    std::shared_ptr<EventBus> bus = std::make_shared<NoopBus>();
    EXPECT_TRUE(bus->is_noop());
    EXPECT_TRUE(bus->is_noop());
    // Subscribed before the emit, so the empty receives below cannot be put down to subscribing
    // too late.
    auto rx = bus->subscribe();
    EXPECT_EQ(bus->emit(FileChanged{"src/a.rs", ChangeKind::Modified}), 0u);
    EXPECT_TRUE(rx.is_closed());
    // The first receive reports the end at once, never an event.
    EXPECT_FALSE(rx.recv().has_value());
    EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Events, ChangeKindValuesAreFixed) {
    EXPECT_EQ(static_cast<int>(ChangeKind::Added), 0);
    EXPECT_EQ(static_cast<int>(ChangeKind::Modified), 1);
    EXPECT_EQ(static_cast<int>(ChangeKind::Removed), 2);
    KestrovaEvent ev = FileIndexed{"a.rs", 3, true};
    ASSERT_TRUE(std::holds_alternative<FileIndexed>(ev));
    EXPECT_EQ(std::get<FileIndexed>(ev).symbol_count, 3u);
}

TEST(Broadcast, EveryReceiverSeesEventsSentAfterItSubscribed) {
    BroadcastSender<int> tx(8);
    auto early = tx.subscribe();
    tx.send(1);
    auto late = tx.subscribe();
    tx.send(2);
    EXPECT_EQ(early.try_recv(), 1);
    EXPECT_EQ(early.try_recv(), 2);
    EXPECT_EQ(late.try_recv(), 2);
    EXPECT_FALSE(late.try_recv().has_value());
    EXPECT_FALSE(late.is_closed());
}

TEST(Broadcast, SlowReceiverLosesOldestAndCountsLag) {
    BroadcastSender<int> tx(2);
    auto rx = tx.subscribe();
    // With room for two, 0 and 1 are queued, then 2, 3 and 4 push out 0, 1 and 2: three lost, 3
    // and 4 left.
    for (int i = 0; i < 5; ++i) tx.send(i);
    EXPECT_EQ(rx.lagged(), 3u);
    EXPECT_EQ(rx.try_recv(), 3);
    EXPECT_EQ(rx.try_recv(), 4);
}

TEST(Broadcast, ClosesWhenLastSenderGoesAfterDraining) {
    // Optional because a receiver has no default constructor, yet this one must outlive the
    // senders' scope.
    std::optional<BroadcastReceiver<int>> rx;
    {
        BroadcastSender<int> tx(4);
        rx.emplace(tx.subscribe());
        // The copy raises the sender count to two; both are gone at the closing brace, and the
        // queued 7 must still arrive before the end is reported.
        BroadcastSender<int> copy = tx;
        copy.send(7);
    }
    EXPECT_EQ(rx->recv(), 7);
    EXPECT_FALSE(rx->recv().has_value());
}

TEST(Broadcast, BlockingReceiveWakesOnSendFromAnotherThread) {
    BroadcastSender<int> tx(4);
    auto rx = tx.subscribe();
    std::thread t([&] { tx.send(42); });
    // Passes in either order: a value sent first is already queued, otherwise the wait is woken.
    EXPECT_EQ(rx.recv(), 42);
    t.join();
    // A dropped receiver no longer counts.
    { auto gone = tx.subscribe(); }
    EXPECT_EQ(tx.receiver_count(), 1u);
}

}  // namespace
}  // namespace kestrova::core
