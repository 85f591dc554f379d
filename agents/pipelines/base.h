// The interface of a runnable pipeline.
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "agents/error.h"
#include "agents/pipelines/pipeline.h"

namespace kestrova::agents {

// Held through std::shared_ptr and shared between threads: a nested pipeline may run inside
// several parallel branches at once, so execute changes nothing in the pipeline itself.
class BasePipeline {
  public:
    virtual ~BasePipeline() = default;

    virtual const NodeId& id() const = 0;
    virtual const std::string& name() const = 0;
    virtual const std::string& description() const = 0;

    // Runs the pipeline on the input and blocks until the run has ended. A run that ends with
    // a failed step is still a run (status Failed); the error is for a cancelled run. `stop` is
    // the run's stop (or that of the parallel branch the pipeline runs in): checked before each
    // step and handed to every node; a run stopped in the middle of a step ends as cancelled
    // without reporting anything more.
    [[nodiscard]] virtual std::expected<PipelineRun, AgentError> execute(
        std::string_view input, std::stop_token stop = {}) const = 0;
};

}  // namespace kestrova::agents
