#pragma once

// A loaded machine for a test that must hold while the processors are busy: one child process per
// processor spinning until it is stopped or its time is up, so a test can never leave the load
// behind it.

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace kestrova::testing {

class CpuLoad {
  public:
    // Starts `workers` spinning children (0: one per processor); each ends by itself after
    // `limit` at the latest.
    explicit CpuLoad(unsigned workers = 0, std::chrono::seconds limit = std::chrono::seconds{600});
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;
    // Kills and reaps every child.
    ~CpuLoad();

    // How many children were started.
    std::size_t size() const { return children_.size(); }

  private:
    std::vector<pid_t> children_;
};

}  // namespace kestrova::testing
