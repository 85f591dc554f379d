#pragma once

// The async runtime: blocking threads from an elastic pool, join handles, join sets and
// channels. A task that needs a free thread always gets one (an idle thread or a new one),
// so work that waits on other work it spawned can never starve a fixed number of workers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

namespace kestrova::platform::rt {

struct JoinError {
    std::string message;
    bool cancelled = false;
};

// Hands a job to an idle pool thread or starts a new one; never queues behind busy threads.
void submit(std::move_only_function<void()> job);

// Threads currently alive in the pool (busy or idle); for tests and diagnostics.
std::size_t pool_thread_count();

inline std::string describe_exception(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "task failed with an unknown exception";
    }
}

inline JoinError cancelled_error() {
    return JoinError{"task was cancelled", true};
}

template <class F>
auto invoke_task(F& f, std::stop_token st) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        return std::invoke(f, std::move(st));
    } else {
        return std::invoke(f);
    }
}

template <class F>
using task_result_t = std::decay_t<decltype(invoke_task(std::declval<F&>(), std::stop_token{}))>;

// Runs the task body and turns every way it can end into a value: no exception leaves.
template <class T, class F>
[[nodiscard]] std::expected<T, JoinError> run_task(F& f, const std::stop_source& src) {
    if (src.stop_requested()) return std::unexpected(cancelled_error());
    try {
        if constexpr (std::is_void_v<T>) {
            invoke_task(f, src.get_token());
            if (src.stop_requested()) return std::unexpected(cancelled_error());
            return {};
        } else {
            T value = invoke_task(f, src.get_token());
            if (src.stop_requested()) return std::unexpected(cancelled_error());
            return value;
        }
    } catch (...) {
        if (src.stop_requested()) return std::unexpected(cancelled_error());
        return std::unexpected(JoinError{describe_exception(std::current_exception())});
    }
}

template <class T>
struct HandleState {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::expected<T, JoinError>> result;
    std::stop_source stop;
};

// The owner's side of a spawned task. Dropping the handle detaches the task; abort() asks it
// to stop through its stop token (cooperative: a task that never looks keeps running).
template <class T>
class JoinHandle {
  public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<HandleState<T>> st) : state_(std::move(st)) {}

    // Waits for the task. A task aborted before it finished yields JoinError{cancelled = true}.
    [[nodiscard]] std::expected<T, JoinError> join() {
        if (!state_) return std::unexpected(JoinError{"task was already joined"});
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, [&] { return state_->result.has_value(); });
        auto out = std::move(*state_->result);
        lock.unlock();
        state_.reset();
        return out;
    }

    void abort() {
        if (state_) state_->stop.request_stop();
    }

    bool is_finished() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mu);
        return state_->result.has_value();
    }

    std::stop_token stop_token() const {
        return state_ ? state_->stop.get_token() : std::stop_token{};
    }

  private:
    std::shared_ptr<HandleState<T>> state_;
};

// Runs f on a pool thread. f is callable as f() or f(std::stop_token).
template <class F>
auto spawn(F&& f) -> JoinHandle<task_result_t<std::decay_t<F>>> {
    using Fn = std::decay_t<F>;
    using R = task_result_t<Fn>;
    auto state = std::make_shared<HandleState<R>>();
    submit([state, fn = Fn(std::forward<F>(f))]() mutable {
        auto result = run_task<R>(fn, state->stop);
        std::lock_guard lock(state->mu);
        state->result.emplace(std::move(result));
        state->cv.notify_all();
    });
    return JoinHandle<R>(std::move(state));
}

// Work that blocks (files, child processes, network). The pool is elastic, so this is the
// same pool; the separate name keeps call sites honest about what they do.
template <class F>
auto spawn_blocking(F&& f) {
    return spawn(std::forward<F>(f));
}

// A set of tasks whose results come back in the order they finish. Destroying the set
// aborts every task still running and waits for them.
template <class T>
class JoinSet {
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::expected<T, JoinError>> done;
        std::list<std::stop_source> stops;
        std::size_t running = 0;
    };

  public:
    JoinSet() : shared_(std::make_shared<Shared>()) {}
    JoinSet(const JoinSet&) = delete;
    JoinSet& operator=(const JoinSet&) = delete;
    JoinSet(JoinSet&&) = default;
    JoinSet& operator=(JoinSet&& other) {
        if (this != &other) {
            shutdown();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~JoinSet() { shutdown(); }

    template <class F>
    void spawn(F&& f) {
        using Fn = std::decay_t<F>;
        static_assert(std::is_same_v<task_result_t<Fn>, T>,
                      "JoinSet<T>::spawn needs a task returning T");
        std::list<std::stop_source>::iterator it;
        {
            std::lock_guard lock(shared_->mu);
            shared_->stops.emplace_back();
            it = std::prev(shared_->stops.end());
            ++shared_->running;
        }
        std::stop_source src = *it;
        submit([shared = shared_, src, it, fn = Fn(std::forward<F>(f))]() mutable {
            auto result = run_task<T>(fn, src);
            std::lock_guard lock(shared->mu);
            shared->stops.erase(it);
            shared->done.push_back(std::move(result));
            shared->cv.notify_all();
        });
    }

    // The next result to finish; nullopt when the set holds no task.
    std::optional<std::expected<T, JoinError>> join_next() {
        if (!shared_) return std::nullopt;
        std::unique_lock lock(shared_->mu);
        if (shared_->running == 0) return std::nullopt;
        shared_->cv.wait(lock, [&] { return !shared_->done.empty(); });
        auto out = std::move(shared_->done.front());
        shared_->done.pop_front();
        --shared_->running;
        return out;
    }

    // Tasks spawned and not yet returned by join_next.
    std::size_t size() const {
        if (!shared_) return 0;
        std::lock_guard lock(shared_->mu);
        return shared_->running;
    }

    bool is_empty() const { return size() == 0; }

    void abort_all() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mu);
        for (auto& s : shared_->stops) s.request_stop();
    }

  private:
    void shutdown() {
        if (!shared_) return;
        abort_all();
        std::unique_lock lock(shared_->mu);
        shared_->cv.wait(lock, [&] { return shared_->done.size() == shared_->running; });
        shared_->done.clear();
        shared_->running = 0;
    }

    std::shared_ptr<Shared> shared_;
};

// ---------------------------------------------------------------------------------------
// Channels

template <class T>
struct ChannelState {
    std::mutex mu;
    std::condition_variable_any not_empty;
    std::condition_variable_any not_full;
    std::deque<T> queue;
    std::size_t capacity = 0;  // 0 = unbounded
    std::size_t senders = 1;
    bool receiver_alive = true;

    bool full() const { return capacity != 0 && queue.size() >= capacity; }
};

template <class T>
class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<ChannelState<T>> st) : state_(std::move(st)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mu);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Blocks while the channel is full. False once the receiver is gone.
    bool send(T v) {
        if (!state_) return false;
        std::unique_lock lock(state_->mu);
        state_->not_full.wait(lock, [&] { return !state_->receiver_alive || !state_->full(); });
        return push(lock, std::move(v));
    }

    // Like send, but gives up (false) when the token is stopped while waiting for room.
    bool send(T v, std::stop_token st) {
        if (!state_) return false;
        std::unique_lock lock(state_->mu);
        bool ready = state_->not_full.wait(
            lock, st, [&] { return !state_->receiver_alive || !state_->full(); });
        if (!ready) return false;
        return push(lock, std::move(v));
    }

    // Never blocks. On failure (full or closed) v is left untouched.
    bool try_send(T& v) {
        if (!state_) return false;
        std::unique_lock lock(state_->mu);
        if (!state_->receiver_alive || state_->full()) return false;
        return push(lock, std::move(v));
    }

    // True once the receiver is gone: nothing sent from now on will be read.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mu);
        return !state_->receiver_alive;
    }

  private:
    bool push(std::unique_lock<std::mutex>& lock, T&& v) {
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(v));
        lock.unlock();
        state_->not_empty.notify_one();
        return true;
    }

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mu);
            if (--state_->senders == 0) state_->not_empty.notify_all();
        }
        state_.reset();
    }

    std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<ChannelState<T>> st) : state_(std::move(st)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // The next value; nullopt once every sender is gone and the queue is drained.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mu);
        state_->not_empty.wait(lock,
                               [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop(lock);
    }

    // Like recv, but nullopt as soon as the token is stopped while waiting.
    std::optional<T> recv(std::stop_token st) {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mu);
        state_->not_empty.wait(lock, st,
                               [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop(lock);
    }

    std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mu);
        return pop(lock);
    }

    // nullopt on time-out as well as on close; is_closed() tells them apart.
    std::optional<T> recv_for(std::chrono::milliseconds timeout) {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mu);
        state_->not_empty.wait_for(lock, timeout,
                                   [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop(lock);
    }

    // True when every sender is gone and nothing is left to read.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mu);
        return state_->senders == 0 && state_->queue.empty();
    }

    // Refuses further sends and drops what is buffered; senders blocked on a full channel wake.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mu);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_->not_full.notify_all();
        state_.reset();
    }

  private:
    std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
        if (state_->queue.empty()) return std::nullopt;
        std::optional<T> out(std::move(state_->queue.front()));
        state_->queue.pop_front();
        lock.unlock();
        state_->not_full.notify_one();
        return out;
    }

    std::shared_ptr<ChannelState<T>> state_;
};

// A channel holding at most `capacity` values (at least one); send blocks while it is full.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
    auto st = std::make_shared<ChannelState<T>>();
    st->capacity = capacity == 0 ? 1 : capacity;
    return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto st = std::make_shared<ChannelState<T>>();
    return {Sender<T>(st), Receiver<T>(st)};
}

// ---------------------------------------------------------------------------------------
// One-shot channel: at most one value, sent once.

template <class T>
struct OneshotState {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
};

template <class T>
class OneshotSender {
  public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<OneshotState<T>> st) : state_(std::move(st)) {}
    OneshotSender(OneshotSender&& other) noexcept : state_(std::move(other.state_)) {}
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    ~OneshotSender() { release(); }

    // False when the receiver is gone or a value was already sent.
    bool send(T v) {
        if (!state_) return false;
        bool ok = false;
        {
            std::lock_guard lock(state_->mu);
            if (state_->receiver_alive) {
                state_->value.emplace(std::move(v));
                ok = true;
            }
            state_->sender_alive = false;
        }
        state_->cv.notify_all();
        state_.reset();
        return ok;
    }

    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mu);
        return !state_->receiver_alive;
    }

  private:
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mu);
            state_->sender_alive = false;
        }
        state_->cv.notify_all();
        state_.reset();
    }

    std::shared_ptr<OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
  public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<OneshotState<T>> st) : state_(std::move(st)) {}
    OneshotReceiver(OneshotReceiver&& other) noexcept : state_(std::move(other.state_)) {}
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    ~OneshotReceiver() { release(); }

    // The value; nullopt if the sender went away without sending.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, [&] { return !state_->sender_alive; });
        return take(lock);
    }

    // nullopt also when the token is stopped first.
    std::optional<T> recv(std::stop_token st) {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, st, [&] { return !state_->sender_alive; });
        return take(lock);
    }

    std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mu);
        return take(lock);
    }

  private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        std::optional<T> out;
        if (state_->value) {
            out.emplace(std::move(*state_->value));
            state_->value.reset();
        }
        return out;
    }

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mu);
            state_->receiver_alive = false;
            state_->value.reset();
        }
        state_.reset();
    }

    std::shared_ptr<OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto st = std::make_shared<OneshotState<T>>();
    return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace kestrova::platform::rt
