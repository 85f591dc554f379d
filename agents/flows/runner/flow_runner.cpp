/*
 * Each run passes the stop check and the trigger check before anything is built, so a refusal
 * there costs no pipeline work. The pipeline tree is then made once and kept in pipeline_, while
 * payloads and the stop source are handed to it again per run. Call the setters for executor,
 * memory and conversations before the first run, since build reads those fields only when it makes
 * the tree.
 */
#include "agents/flows/runner/flow_runner.h"

#include "agents/flows/runner/builders/build_context.h"
#include "agents/flows/runner/builders/linear_builder.h"
#include "platform/result.h"
#include "platform/text.h"

namespace kestrova::agents {

FlowRunner::FlowRunner(FlowDefinition flow, llm::LlmProviderManager providers,
                       sdk::ToolsManager tools, CallbackManager callbacks, bool verbose)
    : flow_(std::move(flow)),
      providers_(std::move(providers)),
      tools_(std::move(tools)),
      callbacks_(std::move(callbacks)),
      verbose_(verbose) {}

FlowRunner& FlowRunner::set_cancel(std::stop_source cancel) {
    // Copies of a stop_source share one stop state, so a stop requested through the caller's copy
    // is seen here.
    cancel_ = std::move(cancel);
    return *this;
}

FlowRunner& FlowRunner::set_turn_executor(std::shared_ptr<TurnExecutor> executor) {
    turn_executor_ = std::move(executor);
    return *this;
}

FlowRunner& FlowRunner::set_memory_wear(std::shared_ptr<MemoryWear> memory_wear) {
    memory_wear_ = std::move(memory_wear);
    return *this;
}

FlowRunner& FlowRunner::set_conversations(Conversations conversations) {
    conversations_ = std::move(conversations);
    return *this;
}

bool FlowRunner::is_cancelled() const {
    return cancel_.stop_requested();
}

bool FlowRunner::wears_memory() const {
    for (const auto& node : flow_.nodes) {
        const auto& settings = node.data.agent_config;
        // Blank text counts as unset: "  " trims to nothing and is passed over, " helper " counts.
        if (settings && settings->memory_agent &&
            !platform::text::trim_unicode(*settings->memory_agent).empty()) {
            return true;
        }
    }
    return false;
}

std::expected<PipelineRun, AgentError> FlowRunner::run(std::string_view input) {
    AgentInput agent_input;
    agent_input.text = std::string(input);
    return run_input(std::move(agent_input));
}

std::expected<std::shared_ptr<LinearFlowPipeline>, AgentError> FlowRunner::build(
    const ContextResolver& resolver) const {
    BuildContext context{providers_,     tools_,       callbacks_,     resolver, cancel_,
                         turn_executor_, memory_wear_, conversations_, verbose_};
    return LinearBuilder::build(context, flow_.id, flow_.description, resolver.root_nodes());
}

std::expected<PipelineRun, AgentError> FlowRunner::run_input(AgentInput input) {
    // A requested stop cannot be undone, so later runs also end here until set_cancel installs a
    // fresh source.
    if (is_cancelled()) return std::unexpected(AgentError::cancelled());

    bool has_trigger = false;
    for (const auto& node : flow_.nodes) {
        if (is_trigger(node.type)) {
            has_trigger = true;
            break;
        }
    }
    // A flow with no trigger at all passes; the wiring matters only once a trigger exists.
    if (has_trigger && !flow_.trigger_is_wired()) {
        return std::unexpected(AgentError::other(
            "the Message Trigger isn't wired to anything — connect it to an agent"));
    }

    ContextResolver resolver(flow_);
    if (!pipeline_) {
        auto built = build(resolver);
        KESTROVA_FORWARD_ERROR(built);
        // Stored only after a successful build, so a failed one leaves pipeline_ null and the next
        // run builds again.
        pipeline_ = std::move(*built);
    }

    auto payloads = resolver.build_initial_payloads(input);
    if (!payloads.empty()) pipeline_->set_initial_payloads(std::move(payloads));
    // The default source has no stop state, so a runner without set_cancel skips this.
    if (cancel_.stop_possible()) pipeline_->set_cancel(cancel_);

    return pipeline_->execute(input.text, cancel_.get_token());
}

}  // namespace kestrova::agents
