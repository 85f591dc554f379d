/*
 * Locates the per-user folder and keeps what the composer's runs share: stop sources by run id and
 * conversations by flow id. A run enters the table through insert and leaves through stop or
 * remove, whichever comes first. Each table has its own mutex, locked inside the methods, so
 * callers bring no lock.
 */
#include "desktop/composer/state.h"

#include "core/project_paths.h"

namespace kestrova::desktop {

std::filesystem::path kestrova_home() {
    auto home = core::home_dir();
    if (home.empty()) return std::filesystem::path(".") / ".kestrova";
    return home / ".kestrova";
}

void RunTable::insert(const agents::RunId& run_id, std::stop_source stop) {
    std::lock_guard lock(mu_);
    // Inserting an id again replaces its stop source.
    runs_.insert_or_assign(run_id, std::move(stop));
}

bool RunTable::stop(const agents::RunId& run_id) {
    std::optional<std::stop_source> stop;
    {
        std::lock_guard lock(mu_);
        auto it = runs_.find(run_id);
        if (it == runs_.end()) return false;
        stop = std::move(it->second);
        runs_.erase(it);
    }
    // Outside the lock: the stop callbacks run here (closing the model stream in progress), and
    // they must not hold up other starts and stops.
    stop->request_stop();
    return true;
}

void RunTable::remove(const agents::RunId& run_id) {
    std::lock_guard lock(mu_);
    runs_.erase(run_id);
}

bool RunTable::contains(const agents::RunId& run_id) const {
    std::lock_guard lock(mu_);
    return runs_.contains(run_id);
}

std::size_t RunTable::size() const {
    std::lock_guard lock(mu_);
    return runs_.size();
}

ComposerState::ComposerState() : ComposerState(kestrova_home()) {}

// The stores are built from the member home, which must stay declared before them.
ComposerState::ComposerState(std::filesystem::path home_dir)
    : home(std::move(home_dir)), flows(home / "flows"), autosave(home / "flows" / ".autosave") {}

agents::Conversations ComposerState::conversations_for(const std::string& flow_id) {
    std::lock_guard lock(conversations_mu_);
    auto it = conversations_.find(flow_id);
    if (it == conversations_.end())
        it = conversations_.emplace(flow_id, agents::Conversations()).first;
    // The copy shares its histories with the stored entry, so later runs see what this one
    // appends.
    return it->second;
}

void ComposerState::forget_conversations(const std::string& flow_id) {
    std::lock_guard lock(conversations_mu_);
    conversations_.erase(flow_id);
}

}  // namespace kestrova::desktop
