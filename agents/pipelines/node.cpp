/*
 * Turns a pipeline step into a call. An agent step forwards to the agent it holds; a nested
 * pipeline runs to its end and its whole run is folded into one agent result, with the output as
 * text and the stop mark read from its context.
 */
#include "agents/pipelines/node.h"

#include "agents/pipelines/pipeline.h"
#include "platform/result.h"

namespace kestrova::agents {

std::expected<AgentResult, AgentError> AgentNode::process(std::string_view text,
                                                          std::stop_token stop) {
    return agent_->run(std::string(text), std::move(stop));
}

std::expected<AgentResult, AgentError> AgentNode::process_input(const AgentInput& input,
                                                                std::stop_token stop) {
    return agent_->run_input(input, std::move(stop));
}

std::optional<std::string> AgentNode::system_prompt() const {
    const std::string& prompt = agent_->config().system_prompt;
    if (prompt.empty()) return std::nullopt;
    return prompt;
}

void AgentNode::set_runtime_system_prompt(std::string prompt) {
    agent_->set_runtime_system_prompt(std::move(prompt));
}

void AgentNode::clear_memory() {
    agent_->clear_memory();
}

std::expected<AgentResult, AgentError> PipelineAsNode::process(std::string_view text,
                                                               std::stop_token stop) {
    auto run = pipeline_->execute(text, std::move(stop));
    KESTROVA_FORWARD_ERROR(run);
    bool is_stop = false;
    // Only a completed run may carry a stop upwards, and only the exact text "true" counts; an
    // absent key means no stop.
    if (run->status == PipelineStatus::Completed) {
        const auto* mark = run->context.find("_stop");
        is_stop = mark && mark->text == "true";
    }
    AgentResult result;
    // Copied first, because the next line moves the output away.
    result.content = run->output;
    result.payload.text = std::move(run->output);
    result.is_stop = is_stop;
    return result;
}

}  // namespace kestrova::agents
