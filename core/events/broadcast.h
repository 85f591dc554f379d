#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// The folder is named for what it holds; the namespace keeps its settled name.
namespace kestrova::core {

// A small multi-consumer broadcast channel: every receiver sees every value sent
// after it subscribed. Each receiver keeps at most `capacity` unread values; when
// a slow receiver falls behind, its oldest values are dropped and counted as
// lagged rather than blocking the sender. The channel closes when the last
// sender goes away; receivers then drain what they hold and see the end.
template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

template <class T>
struct BroadcastState {
    struct Slot {
        std::deque<T> queue;
        std::uint64_t lagged = 0;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::size_t capacity = 1;
    std::size_t senders = 0;
    std::vector<std::shared_ptr<Slot>> slots;
};

template <class T>
class BroadcastReceiver {
  public:
    BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
    BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept = default;
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { detach(); }

    // Blocks for the next value; nullopt once the channel is closed and drained.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, [&] { return !slot_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }

    std::optional<T> recv_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(state_->mu);
        state_->cv.wait_for(lock, timeout,
                            [&] { return !slot_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mu);
        return pop_locked();
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mu);
        return state_->senders == 0;
    }

    // How many values this receiver lost by falling behind.
    std::uint64_t lagged() const {
        std::lock_guard lock(state_->mu);
        return slot_->lagged;
    }

  private:
    friend class BroadcastSender<T>;
    using State = BroadcastState<T>;

    BroadcastReceiver(std::shared_ptr<State> state, std::shared_ptr<typename State::Slot> slot)
        : state_(std::move(state)), slot_(std::move(slot)) {}

    std::optional<T> pop_locked() {
        if (slot_->queue.empty()) return std::nullopt;
        T value = std::move(slot_->queue.front());
        slot_->queue.pop_front();
        return value;
    }

    void detach() {
        if (!state_) return;
        std::lock_guard lock(state_->mu);
        std::erase(state_->slots, slot_);
    }

    std::shared_ptr<State> state_;
    std::shared_ptr<typename State::Slot> slot_;
};

template <class T>
class BroadcastSender {
  public:
    explicit BroadcastSender(std::size_t capacity) : state_(std::make_shared<State>()) {
        state_->capacity = capacity == 0 ? 1 : capacity;
        state_->senders = 1;
    }
    BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
        std::lock_guard lock(state_->mu);
        ++state_->senders;
    }
    BroadcastSender& operator=(const BroadcastSender&) = delete;
    BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
    BroadcastSender& operator=(BroadcastSender&&) = delete;
    ~BroadcastSender() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mu);
            --state_->senders;
        }
        state_->cv.notify_all();
    }

    BroadcastReceiver<T> subscribe() {
        auto slot = std::make_shared<typename State::Slot>();
        std::lock_guard lock(state_->mu);
        state_->slots.push_back(slot);
        return BroadcastReceiver<T>(state_, std::move(slot));
    }

    // Hands a copy to every current receiver; returns how many there were.
    std::size_t send(const T& value) {
        std::size_t n = 0;
        {
            std::lock_guard lock(state_->mu);
            for (auto& slot : state_->slots) {
                if (slot->queue.size() >= state_->capacity) {
                    slot->queue.pop_front();
                    ++slot->lagged;
                }
                slot->queue.push_back(value);
                ++n;
            }
        }
        state_->cv.notify_all();
        return n;
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mu);
        return state_->slots.size();
    }

  private:
    using State = BroadcastState<T>;
    std::shared_ptr<State> state_;
};

}  // namespace kestrova::core
