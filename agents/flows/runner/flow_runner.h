// Runs one flow document: builds its tree of pipelines and agents on the first run, then runs
// it with the run's input and gives back the record of the run.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "agents/agent/conversation_memory.h"
#include "agents/agent/relay_types.h"
#include "agents/agent/worn.h"
#include "agents/callbacks/callback_manager.h"
#include "agents/error.h"
#include "agents/flows/runner/context_resolver.h"
#include "agents/flows/types/definition.h"
#include "agents/pipelines/linear.h"
#include "agents/pipelines/pipeline.h"
#include "agents/types/agent.h"
#include "llm_core/manager.h"
#include "sdk/tools_manager/tools_manager.h"

namespace kestrova::agents {

// One runner per run. It emits no event of its own: what the UI sees comes from the pipelines
// and agents; failures found before the top pipeline starts come back only as the error.
class FlowRunner {
  public:
    FlowRunner(FlowDefinition flow, llm::LlmProviderManager providers, sdk::ToolsManager tools,
               CallbackManager callbacks, bool verbose);

    // The run's stop source: its token goes down through every pipeline and agent of the run to
    // the model streams and the tools. Requesting it (the user's stop) makes the run start no
    // further step, model call or tool call, closes the model streams in progress and ends the
    // run as "Flow cancelled"; a tool call in progress runs to its end.
    FlowRunner& set_cancel(std::stop_source cancel);
    // From then on every agent node becomes a relay agent handing its turns to the executor.
    FlowRunner& set_turn_executor(std::shared_ptr<TurnExecutor> executor);
    FlowRunner& set_memory_wear(std::shared_ptr<MemoryWear> memory_wear);
    FlowRunner& set_conversations(Conversations conversations);

    bool is_cancelled() const;
    // Some node names a memory agent that is not blank.
    bool wears_memory() const;

    [[nodiscard]] std::expected<PipelineRun, AgentError> run(std::string_view input);
    // Builds the tree on the first call and reuses it after; checks the run's stop and the
    // trigger's wiring every time.
    [[nodiscard]] std::expected<PipelineRun, AgentError> run_input(AgentInput input);

    const FlowDefinition& flow() const { return flow_; }

  private:
    [[nodiscard]] std::expected<std::shared_ptr<LinearFlowPipeline>, AgentError> build(
        const ContextResolver& resolver) const;

    FlowDefinition flow_;
    llm::LlmProviderManager providers_;
    sdk::ToolsManager tools_;
    CallbackManager callbacks_;
    std::stop_source cancel_{std::nostopstate};
    std::shared_ptr<TurnExecutor> turn_executor_;
    std::shared_ptr<MemoryWear> memory_wear_;
    std::optional<Conversations> conversations_;
    bool verbose_ = false;
    std::shared_ptr<LinearFlowPipeline> pipeline_;
};

}  // namespace kestrova::agents
