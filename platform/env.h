#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The process environment behind one process-wide lock. Start-up changes variables while a thread
// of its own may already be starting a child (which copies the environment), and glibc's
// setenv/getenv are not safe against each other; every read and change in the program goes through
// here.
namespace kestrova::platform::os {

// Holds the lock for several reads and changes that belong together.
class Guard {
  public:
    Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // The value as bytes (not necessarily UTF-8), or nothing when unset.
    std::optional<std::string> get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    void set(std::string_view name, std::string_view value);
    void unset(std::string_view name);
    // Every variable as (name, value), in the environment's own order. Entries without "=" are
    // passed over.
    std::vector<std::pair<std::string, std::string>> entries() const;
    // Every entry as "NAME=VALUE", ready for a child's environment.
    std::vector<std::string> block() const;

  private:
    std::unique_lock<std::mutex> lock_;
};

// One-call forms; each takes the lock for its own call.
std::optional<std::string> get(std::string_view name);
void set(std::string_view name, std::string_view value);
void unset(std::string_view name);
std::vector<std::string> block();

}  // namespace kestrova::platform::os
