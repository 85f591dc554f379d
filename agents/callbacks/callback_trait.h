// A run-event listener.
#pragma once

#include "agents/callbacks/callback_events.h"

namespace kestrova::agents {

// Listeners are shared between runs and branches and may be called from
// several threads at once. on_event returns when the listener has taken the
// event; it cannot report a failure (a listener that cannot deliver drops the
// event). It must not throw.
class Callback {
  public:
    virtual ~Callback() = default;
    virtual void on_event(const CallbackEvent& event) = 0;
};

}  // namespace kestrova::agents
