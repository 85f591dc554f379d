// The linear pipeline: steps one after another, each step's output the next one's input unless
// the step reads named context values.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "agents/pipelines/base.h"
#include "agents/pipelines/pipeline_base.h"
#include "agents/pipelines/pipeline_common.h"

namespace kestrova_agents::pipelines::linear {

using kestrova_agents::error::AgentError;

using kestrova_agents::pipelines::pipeline_base::PipelineBase;
using kestrova_agents::types::agent::AgentPayload;
using kestrova_agents::types::id::NodeId;
using kestrova_agents::types::pipeline::PipelineRun;

class LinearFlowPipeline final : public base::BasePipeline,
                                 public pipeline_common::PipelineBuilder<LinearFlowPipeline> {
  public:
    LinearFlowPipeline(std::string_view name, std::string_view description);

    LinearFlowPipeline& set_id(std::string_view id);
    LinearFlowPipeline& set_cancel(std::stop_source cancel);
    LinearFlowPipeline& set_initial_context(std::map<std::string, std::string> texts);
    // The payload form: the map replaces the initial context unchanged, pictures included.
    LinearFlowPipeline& set_initial_payloads(std::map<std::string, AgentPayload> payloads);

    PipelineBase& base() { return base_; }
    const PipelineBase& base() const { return base_; }
    std::vector<pipeline_common::NodeEntry>& steps() { return base_.nodes; }

    const NodeId& id() const override { return base_.id; }
    const std::string& name() const override { return base_.name; }
    const std::string& description() const override { return base_.description; }

    // Checks the run's stop before every step ("Flow cancelled", nothing more emitted); a
    // failed step ends the run as Failed; otherwise the output is the last non-empty step
    // output, or the input.
    [[nodiscard]] std::expected<PipelineRun, AgentError> execute(
        std::string_view input, std::stop_token stop = {}) const override;

  private:
    PipelineBase base_;
};

}  // namespace kestrova_agents::pipelines::linear
