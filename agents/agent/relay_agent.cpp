/*
 * Turns one input into a request, lets the executor run it and shapes the reply into an
 * AgentResult. The request combines fixed settings, a snapshot of the shared history and the
 * prompt then in force. A successful turn writes question and answer back to the history, which
 * the next run reads.
 */
#include "agents/agent/relay_agent.h"
#include "platform/result.h"

namespace kestrova::agents {

RelayAgent::RelayAgent(AgentConfig config, std::string model_pick,
                       std::shared_ptr<TurnExecutor> executor, CallbackManager callbacks)
    : config_(std::move(config)),
      model_pick_(std::move(model_pick)),
      executor_(std::move(executor)),
      callbacks_(std::move(callbacks)) {}

void RelayAgent::with_conversation(SharedHistory history) {
    history_ = std::move(history);
}

void RelayAgent::set_runtime_system_prompt(std::string prompt) {
    std::lock_guard lock(prompt_mu_);
    runtime_system_prompt_ = std::move(prompt);
}

void RelayAgent::clear_memory() {
    if (history_) history_->clear();
}

std::expected<AgentResult, AgentError> RelayAgent::run_input(AgentInput input,
                                                             std::stop_token stop) {
    std::optional<std::string> memory_block = std::move(input.memory_block);
    // A moved-from optional still holds a value; the reset makes it truly empty before to_content
    // runs.
    input.memory_block.reset();

    llm::ChatMessage user;
    user.role = llm::Role::User;
    user.content = input.to_content();

    TurnRequest request;
    if (history_) request.messages = history_->snapshot();
    // Copied, since the history takes the original after the turn.
    request.messages.push_back(user);
    {
        std::lock_guard lock(prompt_mu_);
        // An empty runtime prompt still counts as set and overrides the configured one.
        request.system_prompt =
            runtime_system_prompt_ ? *runtime_system_prompt_ : config_.system_prompt;
    }
    request.agent_id = config_.id;
    request.agent_name = config_.name;
    request.model_pick = model_pick_;
    request.reasoning_format = config_.reasoning_format;
    request.tool_ids = ToolEntry::ids(config_.tools);
    request.memory_block = std::move(memory_block);
    request.temperature = config_.temperature;
    request.max_steps = config_.max_steps;
    request.can_stop_feedback = config_.can_stop_feedback;
    request.callbacks = callbacks_;
    request.stop = std::move(stop);

    auto reply = executor_->execute_turn(std::move(request));
    // An error returns here, so a failed turn leaves the history as it was.
    KESTROVA_FORWARD_ERROR(reply);

    if (history_) {
        history_->write([&](std::vector<llm::ChatMessage>& list) {
            list.push_back(std::move(user));
            // Without messages the text stands in as one assistant message: the history grows by
            // two, or by four for a reply of three messages.
            if (reply->messages.empty()) {
                list.push_back(llm::ChatMessage::assistant(reply->text));
            } else {
                list.insert(list.end(), reply->messages.begin(), reply->messages.end());
            }
        });
    }

    AgentResult result;
    // Copied before the next line moves the text away.
    result.content = reply->text;
    result.payload.text = std::move(reply->text);
    result.payload.tool_results = std::move(reply->tool_results);
    result.is_stop = reply->is_stop;
    return result;
}

}  // namespace kestrova::agents
