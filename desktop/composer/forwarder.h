#pragma once

#include "agents/callbacks/callback_trait.h"
#include "platform/shell/ipc.h"

namespace kestrova::desktop {

// Carries a run's events to the page's channel as their JSON objects. Never fails and never
// waits for the page: an event that cannot be written is dropped, a page that is gone loses it.
class ChannelForwarder final : public agents::Callback {
  public:
    explicit ChannelForwarder(platform::shell::Channel channel) : channel_(std::move(channel)) {}
    void on_event(const agents::CallbackEvent& event) override;

  private:
    platform::shell::Channel channel_;
};

}  // namespace kestrova::desktop
