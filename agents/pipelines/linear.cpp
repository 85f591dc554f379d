/*
 * Runs the steps once, in order, over one run and one running text that execute_step updates. A
 * stop ends it with the cancelled error, a failure closes and returns the run, and otherwise the
 * text left at the end is finalized as the output.
 */
#include "agents/pipelines/linear.h"

#include "agents/pipelines/pipeline_logger.h"
#include "agents/pipelines/step_executor.h"

namespace kestrova::agents {

LinearFlowPipeline& LinearFlowPipeline::set_initial_payloads(
    std::map<std::string, AgentPayload> payloads) {
    base_.initial_context = std::move(payloads);
    return *this;
}

std::expected<PipelineRun, AgentError> LinearFlowPipeline::execute(std::string_view input,
                                                                   std::stop_token given) const {
    const std::stop_token stop = base_.run_stop(std::move(given));
    PipelineRun run = base_.setup_run("Pipeline", input, std::nullopt);
    std::string current(input);
    for (std::uint32_t i = 0; i < base_.nodes.size(); ++i) {
        if (stop.stop_requested()) return std::unexpected(AgentError::cancelled());
        const auto& step = base_.nodes[i];
        if (base_.verbose) log_step_start(i, step);
        auto outcome = execute_step(std::to_string(i), step, run, current, base_.callbacks, i,
                                    base_.verbose, stop);
        // Only an error ends the chain early. A step's stop mark, which ends a FeedbackLoop, is
        // not looked at here, so the next step still runs.
        if (!outcome) {
            if (outcome.error().stopped) return std::unexpected(AgentError::cancelled());
            base_.close_failed_run(run, outcome.error().error, "pipeline", std::nullopt);
            return run;
        }
    }
    base_.finalize_run(std::nullopt, run, current, "pipeline", std::nullopt);
    return run;
}

}  // namespace kestrova::agents
