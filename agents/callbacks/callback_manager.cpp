#include "agents/callbacks/callback_manager.h"

#include <mutex>

namespace kestrova::agents {

CallbackManager::CallbackManager() : state_(std::make_shared<State>()) {}

void CallbackManager::register_callback(std::shared_ptr<Callback> callback) const {
    if (!callback) return;
    std::unique_lock lock(state_->lock);
    state_->callbacks.push_back(std::move(callback));
}

void CallbackManager::emit(CallbackEvent event, std::stop_token stop) const {
    // Work that was stopped (a run the user stopped, a parallel branch whose group has given up
    // on it) reports nothing more: its owner may already have moved on.
    if (stop.stop_requested()) return;
    std::shared_lock lock(state_->lock);
    for (const auto& callback : state_->callbacks) {
        if (stop.stop_requested()) return;
        // A listener cannot fail the producer; one that throws anyway is
        // treated like one that dropped the event.
        try {
            callback->on_event(event);
        } catch (...) {
        }
    }
}

std::size_t CallbackManager::size() const {
    std::shared_lock lock(state_->lock);
    return state_->callbacks.size();
}

}  // namespace kestrova::agents
