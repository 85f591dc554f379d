#pragma once

#include "agents/callbacks/callback_trait.h"
#include "platform/shell/ipc.h"

namespace kestrova_desktop_lib::composer {

// Carries a run's events to the page's channel as their JSON objects. Never fails and never
// waits for the page: an event that cannot be written is dropped, a page that is gone loses it.
class ChannelForwarder final : public kestrova_agents::callbacks::callback_trait::Callback {
  public:
    explicit ChannelForwarder(kestrova_platform::shell::Channel channel)
        : channel_(std::move(channel)) {}
    void on_event(const kestrova_agents::callbacks::callback_events::CallbackEvent& event) override;

  private:
    kestrova_platform::shell::Channel channel_;
};

}  // namespace kestrova_desktop_lib::composer
