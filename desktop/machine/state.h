#pragma once

// The one machine sampler of the program, behind a lock, and the two commands on it.

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/machine/platform.h"
#include "desktop/machine/records.h"
#include "desktop/machine/sampler.h"

namespace kestrova::desktop::machine {

class MachineState {
  public:
    explicit MachineState(Host host = Host::real()) : host_(std::move(host)) {}

    // Creates the sampler when there is none and samples it, holding the lock for the whole
    // sample. An exception that escapes a sample poisons the state: that call fails with
    // "machine sample task failed: {}" and every later one with "machine sampler is poisoned".
    [[nodiscard]] std::expected<MachineSample, std::string> sample();

    // Drops the sampler. Never waits behind a running sample (it runs on the UI thread, and a
    // first sample can take 1.5 s when the NVIDIA tool hangs): when the lock is busy, the
    // sample in progress drops the sampler itself as it finishes, so the next sample starts a
    // fresh one either way. Does nothing on a poisoned state.
    void stop();

    bool has_sampler();

  private:
    Host host_;
    std::mutex mutex_;
    bool poisoned_ = false;           // under mutex_
    std::optional<Sampler> sampler_;  // under mutex_
    std::atomic<bool> stop_pending_{false};
};

}  // namespace kestrova::desktop::machine
