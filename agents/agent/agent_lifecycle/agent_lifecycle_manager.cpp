/*
 * Turns the start, the success or the failure of one agent run into a callback event and passes it
 * to the callback manager together with the run's stop token. A run calls emit_init first and then
 * either finish or fail, handing over the start time it noted itself, since nothing about the run
 * is kept here between calls. Both endings measure their duration through millis_since.
 */
#include "agents/agent/agent_lifecycle/agent_lifecycle_manager.h"

namespace kestrova_agents::agent::agent_lifecycle::agent_lifecycle_manager {

using kestrova_agents::callbacks::callback_events::CallbackEvent;

// A start later than now gives 0. Without that check a difference of -5 ms would turn into
// 18446744073709551611 when cast to unsigned. Fractions are cut off, so 1.9 ms counts as 1.
std::uint64_t millis_since(Instant start) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void AgentLifecycleManager::emit_init(const std::string& node_id, const std::string& name,
                                      const std::string& provider, const std::string& model_id,
                                      const std::string& input, std::string system_prompt,
                                      bool can_stop_feedback, std::stop_token stop) const {
    callbacks_.emit(CallbackEvent::AgentInit{node_id, "agent", name, provider, model_id, input,
                                             std::move(system_prompt), can_stop_feedback},
                    std::move(stop));
}

AgentResult AgentLifecycleManager::finish(AgentPayload payload, const std::string& node_id,
                                          const std::string& name, Instant start,
                                          CompletionReason reason, std::stop_token stop) const {
    const std::uint64_t duration = millis_since(start);
    AgentResult result;
    // Must be copied before the payload is moved below, or the content could come out empty.
    result.content = payload.text;
    result.is_stop = reason == CompletionReason::StopFeedback;
    result.payload = std::move(payload);
    // Reads result.payload, because the parameter has been moved from by now.
    callbacks_.emit(
        CallbackEvent::AgentCompleted{node_id, "agent", name, result.payload, reason, duration},
        std::move(stop));
    return result;
}

void AgentLifecycleManager::fail(const std::string& node_id, const std::string& name,
                                 const AgentError& error, Instant start,
                                 std::stop_token stop) const {
    const std::uint64_t duration = millis_since(start);
    callbacks_.emit(CallbackEvent::AgentError{node_id, "agent", name, error.message(), duration},
                    std::move(stop));
}

}  // namespace kestrova_agents::agent::agent_lifecycle::agent_lifecycle_manager
