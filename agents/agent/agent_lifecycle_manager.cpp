/*
 * Reports the start and the end of an agent run as callback events, with the agent's id and name
 * read from its config on each call. The caller notes the start time and passes it to finish or
 * fail, which turn it into a duration; no state of the run is held here.
 */
#include "agents/agent/agent_lifecycle_manager.h"

#include "platform/time.h"

namespace kestrova::agents {

void AgentLifecycleManager::emit_init(const AgentConfig& config, const std::string& input,
                                      std::string system_prompt, std::stop_token stop) const {
    callbacks_.emit(CallbackEvent::AgentInit{node_of(config.id), "agent", config.name,
                                             config.provider, config.model_id, input,
                                             std::move(system_prompt), config.can_stop_feedback},
                    std::move(stop));
}

AgentResult AgentLifecycleManager::finish(AgentPayload payload, const AgentConfig& config,
                                          Instant start, CompletionReason reason,
                                          std::stop_token stop) const {
    // Taken before the event goes out, so time spent in callbacks is not counted as part of the
    // run.
    const std::uint64_t duration = platform::time::millis_since(start);
    AgentResult result;
    // The text is needed twice, in content and inside the payload, so it is copied before the move
    // two lines down.
    result.content = payload.text;
    result.is_stop = reason == CompletionReason::StopFeedback;
    result.payload = std::move(payload);
    callbacks_.emit(CallbackEvent::AgentCompleted{node_of(config.id), "agent", config.name,
                                                  result.payload, reason, duration},
                    std::move(stop));
    return result;
}

// Gives nothing back and leaves the error untouched, so the caller can still return it after the
// report.
void AgentLifecycleManager::fail(const AgentConfig& config, const AgentError& error, Instant start,
                                 std::stop_token stop) const {
    const std::uint64_t duration = platform::time::millis_since(start);
    callbacks_.emit(CallbackEvent::AgentError{node_of(config.id), "agent", config.name,
                                              error.message(), duration},
                    std::move(stop));
}

}  // namespace kestrova::agents
