// The feedback loop: repeats its chain of steps until a step asks to stop or the iteration limit
// is reached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/pipelines/pipeline_base.h"

namespace kestrova::agents {

class FeedbackLoop final : public PipelineBuilder<FeedbackLoop> {
  public:
    using PipelineBuilder::PipelineBuilder;

    FeedbackLoop& set_output_agent_id(std::string_view id);

    // Iterations from 0 while below the limit: the run's stop is checked at the start of each
    // ("Flow cancelled", nothing more emitted), every step node's memory is cleared, then the
    // steps run in order; a stop mark ends the loop at once, a failed step ends the run Failed.
    [[nodiscard]] std::expected<PipelineRun, AgentError> execute(
        std::string_view input, std::stop_token stop = {}) const override;

    // The most iterations a run makes (the flow runner writes it from the node's document).
    std::uint32_t max_iterations = 5;
    // The step whose context payload becomes the loop's output, when set and present.
    std::optional<std::string> output_agent_id;
};

// How the iterations ended.
struct IterationsOutcome {
    enum class Kind { Finished, StepFailed, Cancelled } kind = Kind::Finished;
    std::uint32_t iterations = 0;  // iterations that began (the one a stop came in counts)
};

// Runs the loop's iterations over the run; `current` is the running text.
IterationsOutcome run_iterations(const FeedbackLoop& loop, PipelineRun& run, std::string& current,
                                 std::stop_token stop = {});

}  // namespace kestrova::agents
