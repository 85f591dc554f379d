// The ordered list of run-event listeners of one run.
#pragma once

#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <vector>

#include "agents/callbacks/callback_events.h"
#include "agents/callbacks/callback_trait.h"

namespace kestrova::agents {

// Copies share one list (a shared handle), so every producer that was given a
// copy reaches every listener. The list only grows.
class CallbackManager {
  public:
    CallbackManager();

    // Appends the listener; waits until deliveries in progress have finished,
    // so a listener never sees part of an emit that began before it joined.
    // The same listener registered twice is called twice per event.
    void register_callback(std::shared_ptr<Callback> callback) const;

    // Hands the event to every listener in registration order, each call
    // finishing before the next begins, and returns after the last one.
    // Several emits may deliver at the same time (parallel branches).
    // Once `stop` is stopped, the event goes to no further listener: the work it reports on
    // was stopped and reports nothing more.
    void emit(CallbackEvent event, std::stop_token stop = {}) const;

    // Number of registered listeners.
    std::size_t size() const;

  private:
    struct State {
        mutable std::shared_mutex lock;
        std::vector<std::shared_ptr<Callback>> callbacks;
    };
    std::shared_ptr<State> state_;
};

}  // namespace kestrova::agents
