#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "agents/agent/relay_types.h"
#include "desktop/composer/door_binding.h"

// The relay host: each agent turn of a relay run goes to the cloud's run stream, while the
// turn's tool calls run here against the user's project.
namespace kestrova::desktop {

using RelayBindings = std::map<std::string, DoorBinding, std::less<>>;

// One per relay run, shared by all its agents and turns (also from parallel branches). For each
// turn it announces the agent, builds the tools the agent declares (a workspace executor per
// turn), drives the turn on a blocking-pool thread and turns the driver's narration into the
// run's events as they happen.
class DoorTurnExecutor final : public agents::TurnExecutor {
  public:
    DoorTurnExecutor(std::string token, std::optional<std::string> workspace_root,
                     RelayBindings bindings);

    // How long a silent stream is waited for before the turn ends as timed out (10 minutes
    // unless set).
    void set_idle_limit(std::chrono::milliseconds limit) { idle_limit_ = limit; }

    [[nodiscard]] std::expected<agents::TurnReply, agents::AgentError> execute_turn(
        agents::TurnRequest request) override;

  private:
    std::string token_;
    std::optional<std::string> workspace_root_;
    RelayBindings bindings_;
    std::chrono::milliseconds idle_limit_ = std::chrono::minutes(10);
};

}  // namespace kestrova::desktop
