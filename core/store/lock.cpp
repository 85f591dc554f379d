/*
 * Hands out exclusive use of a store and logs waits and holds of a second or more. A lock call
 * notes the recorded holder, waits for the store's mutex, clears any poison and then publishes its
 * own record under a fresh token; the guard's destructor undoes this in turn. The process-wide
 * record has its own mutex, which may be taken while a store's mutex is held but never the other
 * way round, or two threads could deadlock.
 */
#include "core/store/lock.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>

#include "core/store/log.h"

namespace kestrova::core {
namespace {

// The latest acquisition of any store lock in the process; only wait reports read it.
struct Holder {
    std::mutex mutex;
    std::optional<HolderRecord> record;
};

// Built on first use, so a lock taken during static initialisation finds it ready.
Holder& holder() {
    static Holder h;
    return h;
}

std::atomic<std::uint64_t> g_next_token{1};

}  // namespace

std::string location_text(const Location& at) {
    std::string_view file = at.file;
    if (auto cut = file.find_last_of("/\\"); cut != std::string_view::npos) {
        file = file.substr(cut + 1);
    }
    return fmt::format("{}:{}", file, at.line);
}

bool LockedStore::is_poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
}

// The test is on the exact duration, and the cast then drops the fraction: 1999.9ms is reported as
// 1999ms.
std::optional<std::string> wait_message(const Location& here, std::chrono::nanoseconds waited,
                                        const std::optional<Location>& holder_at) {
    if (waited < std::chrono::seconds(1)) return std::nullopt;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    if (!holder_at) return fmt::format("store lock: {} waited {}ms", location_text(here), ms);
    return fmt::format("store lock: {} waited {}ms; {} had it when the wait began",
                       location_text(here), ms, location_text(*holder_at));
}

std::optional<std::string> hold_message(const Location& here, std::chrono::nanoseconds held) {
    if (held < std::chrono::seconds(1)) return std::nullopt;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(held).count();
    return fmt::format("store lock: {} held it for {}ms", location_text(here), ms);
}

// Gives a copy, which stays valid after the holder has released its lock.
std::optional<HolderRecord> current_holder() {
    std::lock_guard lock(holder().mutex);
    return holder().record;
}

StoreGuard lock_store_at(const SharedStore& shared, Location at) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<Location> holder_at;
    {
        // Read before blocking, because by the time the mutex is ours the earlier holder has
        // erased its record. The block ends first so that the record's mutex is not held during
        // the wait.
        std::lock_guard lock(holder().mutex);
        if (holder().record) holder_at = holder().record->at;
    }

    std::unique_lock<std::mutex> store_lock(shared->mutex_);
    const bool was_poisoned = shared->poisoned_;

    const auto waited = std::chrono::steady_clock::now() - start;
    if (enabled(Level::Info)) {
        if (auto text = wait_message(at, waited, holder_at)) {
            emit(Level::Info, kLockLogTarget, std::move(*text));
        }
    }
    if (was_poisoned) {
        // The store is used as it is: an owned write scope rolled back while the
        // exception passed, so nothing half-written stays open on the connection.
        shared->poisoned_ = false;
        // The flag is already cleared here, so turning the log level off loses only the message.
        if (enabled(Level::Error)) {
            emit(Level::Error, kLockLogTarget,
                 fmt::format("store lock: a panic left it poisoned; cleared at {} and "
                             "carrying on (the panic is the line before this in the log)",
                             location_text(at)));
        }
    }

    // Drawn with the store's mutex held, so tokens of one store rise in the order of its
    // acquisitions. The hold time also starts here and leaves out the wait.
    const std::uint64_t token = g_next_token.fetch_add(1);
    const auto since = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(holder().mutex);
        holder().record = HolderRecord{token, at, since};
    }
    return StoreGuard(shared.get(), std::move(store_lock), token, std::move(at), since);
}

// The guard keeps a plain pointer, so the caller's SharedStore must outlive it. The exception
// count is per thread, so a guard must end on the thread that locked.
StoreGuard::StoreGuard(LockedStore* owner, std::unique_lock<std::mutex> lock, std::uint64_t token,
                       Location at, std::chrono::steady_clock::time_point since)
    : owner_(owner),
      lock_(std::move(lock)),
      exceptions_at_lock_(std::uncaught_exceptions()),
      token_(token),
      at_(std::move(at)),
      since_(since) {}

// Moving lock_ leaves the source without ownership, and its destructor then does nothing. The
// exception count is carried over, not taken again, so it still describes the moment of locking.
StoreGuard::StoreGuard(StoreGuard&& other) noexcept
    : owner_(other.owner_),
      lock_(std::move(other.lock_)),
      exceptions_at_lock_(other.exceptions_at_lock_),
      token_(other.token_),
      at_(std::move(other.at_)),
      since_(other.since_) {}

StoreGuard::~StoreGuard() {
    if (!lock_.owns_lock()) return;  // moved from
    {
        std::lock_guard lock(holder().mutex);
        // The token check matters when stores overlap: if A locks with token 5 and B with 6,
        // releasing A finds 6 and leaves B's record in place.
        if (holder().record && holder().record->token == token_) holder().record.reset();
    }
    if (enabled(Level::Info)) {
        if (auto text = hold_message(at_, std::chrono::steady_clock::now() - since_)) {
            emit(Level::Info, kLockLogTarget, std::move(*text));
        }
    }
    // An exception that started while the lock was held leaves the store suspect: the
    // next holder is told.
    if (std::uncaught_exceptions() > exceptions_at_lock_) owner_->poisoned_ = true;
    // Comes last because the next holder reads poisoned_ as soon as it gets the mutex.
    lock_.unlock();
}

}  // namespace kestrova::core
