#pragma once

// The data-parallel layer of the pixel engine: run a body over a range of work items, each
// worker split with its own state made once by an initialising function. Items are disjoint
// and results never depend on which worker runs which item, so the filters give the same
// bytes at any thread count.

#include <cstddef>
#include <utility>

namespace kestrova::pixels {

// How many threads a parallel loop may use at most (the machine's cores unless limited).
std::size_t threads();

// Limits the parallel loops of the whole process while it lives; tests and benchmarks use it
// to compare one thread with many. Not meant to be nested across threads.
class ThreadLimit {
  public:
    explicit ThreadLimit(std::size_t n);
    ~ThreadLimit();
    ThreadLimit(const ThreadLimit&) = delete;
    ThreadLimit& operator=(const ThreadLimit&) = delete;

  private:
    std::size_t previous_;
};

// Runs `worker(ctx)` on up to `workers` threads (the caller is one of them) and returns when
// every one has returned. Each worker pulls item numbers from `next` until they run out.
void run_workers(std::size_t workers, void (*worker)(void*), void* ctx);

std::size_t next_item(void* counter);
void* make_counter();
void free_counter(void* counter);

// Calls body(state, i) for every i in [0, n), where state is a worker split's own value made
// by init() before its first item. Returns when all items are done.
template <class Init, class Body>
void for_each_with(std::size_t n, Init&& init, Body&& body) {
    if (n == 0) return;
    std::size_t workers = threads();
    if (workers > n) workers = n;
    if (workers <= 1) {
        auto state = init();
        for (std::size_t i = 0; i < n; ++i) body(state, i);
        return;
    }
    struct Ctx {
        Init& init;
        Body& body;
        std::size_t n;
        void* counter;
    } ctx{init, body, n, make_counter()};
    run_workers(
        workers,
        [](void* p) {
            auto& c = *static_cast<Ctx*>(p);
            std::size_t i = next_item(c.counter);
            if (i >= c.n) return;
            auto state = c.init();
            for (; i < c.n; i = next_item(c.counter)) c.body(state, i);
        },
        &ctx);
    free_counter(ctx.counter);
}

// Calls body(i) for every i in [0, n).
template <class Body>
void for_each(std::size_t n, Body&& body) {
    for_each_with(
        n, [] { return 0; }, [&](int&, std::size_t i) { body(i); });
}

}  // namespace kestrova::pixels
