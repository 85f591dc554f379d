// The linear pipeline: steps one after another, each step's output the next one's input unless
// the step reads named context values.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "agents/pipelines/pipeline_base.h"

namespace kestrova::agents {

class LinearFlowPipeline final : public PipelineBuilder<LinearFlowPipeline> {
  public:
    using PipelineBuilder::PipelineBuilder;

    // The payload form: the map replaces the initial context unchanged, pictures included.
    LinearFlowPipeline& set_initial_payloads(std::map<std::string, AgentPayload> payloads);

    // Checks the run's stop before every step ("Flow cancelled", nothing more emitted); a
    // failed step ends the run as Failed; otherwise the output is the last non-empty step
    // output, or the input.
    [[nodiscard]] std::expected<PipelineRun, AgentError> execute(
        std::string_view input, std::stop_token stop = {}) const override;
};

}  // namespace kestrova::agents
