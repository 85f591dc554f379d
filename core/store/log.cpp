/*
 * Keeps one process-wide sink behind a mutex, with an atomic flag beside it so that callers can
 * ask whether to build a message without taking the lock.
 */
#include "core/store/log.h"

#include <atomic>
#include <mutex>

namespace kestrova::core {
namespace {

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const Sink>& sink_slot() {
    static std::shared_ptr<const Sink> slot;
    return slot;
}

std::atomic<bool> g_installed{false};

}  // namespace

void set_sink(std::shared_ptr<const Sink> sink) {
    std::lock_guard lock(sink_mutex());
    g_installed.store(sink != nullptr, std::memory_order_release);
    sink_slot() = std::move(sink);
}

bool enabled(Level) {
    return g_installed.load(std::memory_order_acquire);
}

void emit(Level level, std::string_view target, std::string message) {
    std::shared_ptr<const Sink> sink;
    {
        // The copied pointer keeps the sink alive if it is replaced meanwhile, and calling it
        // after the lock is released lets it call set_sink without deadlock.
        std::lock_guard lock(sink_mutex());
        sink = sink_slot();
    }
    if (!sink || !*sink) return;
    (*sink)(Event{level, std::string(target), std::move(message)});
}

}  // namespace kestrova::core
