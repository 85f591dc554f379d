/*
 * Shares work items among threads through one atomic counter. threads() gives the process-wide
 * limit that ThreadLimit changes and later restores, and run_workers() runs the same function on
 * helpers and caller alike until all have returned.
 */
#include "pixels/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/rt.h"

namespace kestrova::pixels {

namespace {

std::size_t hardware_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

std::atomic<std::size_t>& limit() {
    static std::atomic<std::size_t> value{hardware_threads()};
    return value;
}

}  // namespace

std::size_t threads() {
    return limit().load(std::memory_order_relaxed);
}

ThreadLimit::ThreadLimit(std::size_t n) : previous_(threads()) {
    limit().store(std::max<std::size_t>(n, 1), std::memory_order_relaxed);
}

ThreadLimit::~ThreadLimit() {
    limit().store(previous_, std::memory_order_relaxed);
}

struct alignas(64) Counter {
    std::atomic<std::size_t> next{0};
};

void* make_counter() {
    return new Counter;
}

void free_counter(void* counter) {
    delete static_cast<Counter*>(counter);
}

// Values keep growing past the item count, so callers must compare before use.
std::size_t next_item(void* counter) {
    return static_cast<Counter*>(counter)->next.fetch_add(1, std::memory_order_relaxed);
}

void run_workers(std::size_t workers, void (*worker)(void*), void* ctx) {
    // The runtime's pool always finds a thread for a task, so the helpers start at once; the
    // caller works too instead of only waiting.
    std::vector<platform::rt::JoinHandle<void>> helpers;
    // workers must be at least 1, or this subtraction wraps.
    helpers.reserve(workers - 1);
    for (std::size_t k = 1; k < workers; ++k) {
        helpers.push_back(platform::rt::spawn([worker, ctx] { worker(ctx); }));
    }
    worker(ctx);
    // ctx may live on the caller's stack, as in for_each_with, so the helpers must finish first.
    for (auto& h : helpers) (void)h.join();
}

}  // namespace kestrova::pixels
