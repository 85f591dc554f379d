// The interface of a runnable pipeline.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "agents/error/error.h"
#include "agents/pipelines/types/pipeline.h"

namespace kestrova_agents::pipelines::base {

using kestrova_agents::error::AgentError;
using kestrova_agents::types::pipeline::PipelineRun;

// Held through std::shared_ptr and shared between threads: a nested pipeline may run inside
// several parallel branches at once, so execute changes nothing in the pipeline itself.
class BasePipeline {
  public:
    virtual ~BasePipeline() = default;

    virtual const std::string& id() const = 0;
    virtual const std::string& name() const = 0;
    virtual const std::string& description() const = 0;

    // Runs the pipeline on the input and blocks until the run has ended. A run that ends with
    // a failed step is still a run (status Failed); the error is for a cancelled run.
    virtual std::expected<PipelineRun, AgentError> execute(std::string_view input) const = 0;
};

}  // namespace kestrova_agents::pipelines::base
