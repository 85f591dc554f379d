#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "core/store/store.h"

// The store lock. A Store's connection has no mutex of its own, so every use goes through
// this lock. Beyond mutual exclusion it remembers the latest acquisition in the process,
// so that a long wait can name who held a store, and it reports waits and holds of a
// second or more, and locks left poisoned by an exception, as log events.
namespace kestrova::core {

inline constexpr std::string_view kLockLogTarget = "kestrova_core::store::lock";

// Where a lock was taken.
struct Location {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    static Location from(const std::source_location& loc) {
        return Location{loc.file_name(), loc.line(), loc.column()};
    }
};

// The last component of the file (cut at the last '/' or '\'), ':' and the line.
std::string location_text(const Location& at);

// A Store behind its mutex, shared by everything that uses it. The mutex records
// poisoning: an exception that leaves a holder marks it, and the next lock clears it.
class LockedStore;
class StoreGuard;
StoreGuard lock_store_at(const std::shared_ptr<LockedStore>& shared, Location at);

class LockedStore {
  public:
    explicit LockedStore(Store store) : store_(std::move(store)) {}
    LockedStore(const LockedStore&) = delete;

    // Takes the mutex itself: never call it while holding a guard on this store.
    bool is_poisoned() const;

  private:
    friend class StoreGuard;
    friend StoreGuard lock_store_at(const std::shared_ptr<LockedStore>& shared, Location at);
    mutable std::mutex mutex_;
    bool poisoned_ = false;  // read and written only while mutex_ is held
    Store store_;
};

using SharedStore = std::shared_ptr<LockedStore>;

inline SharedStore make_shared_store(Store store) {
    return std::make_shared<LockedStore>(std::move(store));
}

// Proof that the caller holds a store's lock; releases it when it ends.
class StoreGuard {
  public:
    StoreGuard(StoreGuard&& other) noexcept;
    StoreGuard& operator=(StoreGuard&&) = delete;
    StoreGuard(const StoreGuard&) = delete;
    ~StoreGuard();

    Store& operator*() const { return owner_->store_; }
    Store* operator->() const { return &owner_->store_; }

    std::uint64_t token() const { return token_; }
    const Location& at() const { return at_; }
    std::chrono::steady_clock::time_point since() const { return since_; }

  private:
    friend StoreGuard lock_store_at(const SharedStore& shared, Location at);
    StoreGuard(LockedStore* owner, std::unique_lock<std::mutex> lock, std::uint64_t token,
               Location at, std::chrono::steady_clock::time_point since);

    LockedStore* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;  // exceptions already in flight when the lock was taken
    std::uint64_t token_;
    Location at_;
    std::chrono::steady_clock::time_point since_;
};

// Locks with an explicit location. Never fails and never times out; a poisoned lock is
// cleared, reported and handed out as usual.
StoreGuard lock_store_at(const SharedStore& shared, Location at);

// Locks, recording the caller's own source location.
inline StoreGuard lock_store(const SharedStore& shared,
                             std::source_location loc = std::source_location::current()) {
    return lock_store_at(shared, Location::from(loc));
}

// The latest acquisition still holding its record, if any.
struct HolderRecord {
    std::uint64_t token;
    Location at;
    std::chrono::steady_clock::time_point since;
};
std::optional<HolderRecord> current_holder();

// The texts of the wait and hold reports; none below one whole second.
std::optional<std::string> wait_message(const Location& here, std::chrono::nanoseconds waited,
                                        const std::optional<Location>& holder);
std::optional<std::string> hold_message(const Location& here, std::chrono::nanoseconds held);

}  // namespace kestrova::core
