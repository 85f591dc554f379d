/*
 * Serialises access to one lazily created sampler. A stop that finds the lock taken leaves a flag,
 * and sample acts on it both before and after measuring.
 */
#include "desktop/machine/state.h"

#include <exception>

namespace kestrova::desktop::machine {

std::expected<MachineSample, std::string> MachineState::sample() {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(std::string("machine sampler is poisoned"));
    try {
        // Catches a stop that arrived after the previous sample's final check but before it
        // released the lock.
        if (stop_pending_.exchange(false) && !poisoned_) sampler_.reset();
        if (!sampler_) sampler_.emplace(host_);
        MachineSample s = sampler_->sample();
        // The result is already a separate value, so dropping the sampler does not affect it.
        if (stop_pending_.exchange(false)) sampler_.reset();
        return s;
    } catch (const std::exception& e) {
        poisoned_ = true;
        return std::unexpected("machine sample task failed: " + std::string(e.what()));
    } catch (...) {
        poisoned_ = true;
        return std::unexpected(std::string("machine sample task failed: unknown failure"));
    }
}

void MachineState::stop() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        stop_pending_.store(true);
        return;
    }
    if (poisoned_) return;
    // The sampler is dropped right here, so an older request must not drop the next one as well.
    stop_pending_.store(false);
    sampler_.reset();
}

bool MachineState::has_sampler() {
    std::lock_guard lock(mutex_);
    return sampler_.has_value() && !stop_pending_.load();
}

}  // namespace kestrova::desktop::machine
