#include "platform/rt.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kestrova::platform::rt {
namespace {

// Idle threads linger this long for new work before they exit.
constexpr auto kIdleLinger = std::chrono::seconds(10);

class ElasticPool {
  public:
    void submit(std::move_only_function<void()> job) {
        std::unique_lock lock(mu_);
        if (idle_ > 0) {
            // Reserve one waiting thread for this job: every queued job has a thread waiting
            // for it, so no job ever waits behind a busy one.
            --idle_;
            queue_.push_back(std::move(job));
            lock.unlock();
            cv_.notify_one();
            return;
        }
        ++threads_;
        lock.unlock();
        auto holder = std::make_shared<std::move_only_function<void()>>(std::move(job));
        try {
            std::thread([this, holder]() mutable {
                auto first = std::move(*holder);
                holder.reset();
                worker(std::move(first));
            }).detach();
        } catch (...) {
            // No thread could be started (resource limit): run the job on the caller's thread
            // rather than lose it; its body already turns every failure into a value.
            {
                std::lock_guard relock(mu_);
                --threads_;
            }
            run(*holder);
        }
    }

    std::size_t thread_count() {
        std::lock_guard lock(mu_);
        return threads_;
    }

  private:
    void worker(std::move_only_function<void()> job) {
        for (;;) {
            run(job);
            job = nullptr;
            std::unique_lock lock(mu_);
            ++idle_;
            bool got = cv_.wait_for(lock, kIdleLinger, [&] { return !queue_.empty(); });
            if (!got) {
                // Nobody reserved this thread (the queue is empty), so it may leave.
                --idle_;
                --threads_;
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
    }

    static void run(std::move_only_function<void()>& job) {
        try {
            job();
        } catch (...) {
            // Task wrappers catch everything themselves; this is the last guard so that an
            // exception can never end the process from a pool thread.
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> queue_;
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
};

ElasticPool& pool() {
    // Never destroyed: detached workers may still be waiting on it while the process exits.
    static ElasticPool* p = new ElasticPool();
    return *p;
}

}  // namespace

void submit(std::move_only_function<void()> job) {
    pool().submit(std::move(job));
}

std::size_t pool_thread_count() {
    return pool().thread_count();
}

}  // namespace kestrova::platform::rt
