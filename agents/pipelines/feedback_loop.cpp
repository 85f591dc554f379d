/*
 * Repeats a chain of steps over one run, carrying a running text from step to step and from one
 * iteration into the next. execute prepares the run, then lets run_iterations work on it and on
 * the text in place. The kind of the outcome decides what the caller gets: the cancelled error, a
 * run already closed as failed, or a run finalized with its output.
 */
#include "agents/pipelines/feedback_loop.h"

#include <fmt/format.h>

#include "agents/callbacks/callback_events.h"
#include "agents/pipelines/pipeline_logger.h"
#include "agents/pipelines/step_executor.h"

namespace kestrova::agents {

FeedbackLoop& FeedbackLoop::set_output_agent_id(std::string_view id) {
    output_agent_id = std::string(id);
    return *this;
}

std::expected<PipelineRun, AgentError> FeedbackLoop::execute(std::string_view input,
                                                             std::stop_token stop) const {
    // Setup comes before "_input" is written, so the loop's input replaces an initial context
    // value under that key.
    PipelineRun run =
        base_.setup_run("feedback_loop", input, ExtraItem{"Max iterations", max_iterations});
    // Every step of every iteration can read the loop's own input, text only.
    run.context.set_text("_input", std::string(input));
    std::string current(input);
    const auto outcome = run_iterations(*this, run, current, base_.run_stop(std::move(stop)));
    using Kind = IterationsOutcome::Kind;
    if (outcome.kind == Kind::Cancelled) return std::unexpected(AgentError::cancelled());
    if (outcome.kind == Kind::StepFailed) return run;

    AgentPayload payload;
    // An id that is unset, or has no payload in the context, falls back to the running text.
    const AgentPayload* chosen = output_agent_id ? run.context.find(*output_agent_id) : nullptr;
    if (chosen) {
        payload = *chosen;
    } else {
        payload.text = current;
    }
    const std::string output = payload.text;
    base_.finalize_run(payload, run, output, "feedback_loop",
                       ExtraItem{"Iterations", outcome.iterations});
    return run;
}

IterationsOutcome run_iterations(const FeedbackLoop& loop, PipelineRun& run, std::string& current,
                                 std::stop_token stop) {
    using Kind = IterationsOutcome::Kind;
    const PipelineBase& base = loop.base();
    IterationsOutcome outcome;
    // Counts steps across the whole run, while the "i:j" label starts again with each iteration:
    // with two steps, the first step of iteration 1 has label "1:0" and index 2.
    std::uint32_t step_index = 0;
    for (std::uint32_t i = 0; i < loop.max_iterations; ++i) {
        if (stop.stop_requested()) {
            outcome.kind = Kind::Cancelled;
            return outcome;
        }
        // An agent does not carry its conversation from one iteration into the next.
        for (const auto& step : base.nodes) step.node->clear_memory();
        outcome.iterations = i + 1;
        base.callbacks.emit(
            CallbackEvent::FeedbackLoopIteration{base.id, "feedback_loop", i, loop.max_iterations});
        if (base.verbose) log_iteration_start(i);
        for (std::uint32_t j = 0; j < base.nodes.size(); ++j) {
            const auto& step = base.nodes[j];
            auto result = execute_step(fmt::format("{}:{}", i, j), step, run, current,
                                       base.callbacks, step_index, base.verbose, stop);
            ++step_index;
            if (!result) {
                if (result.error().stopped) {
                    outcome.kind = Kind::Cancelled;
                    return outcome;
                }
                // The run is closed here, so execute returns it as it is; finalizing it as well
                // would report a completed run.
                base.close_failed_run(run, result.error().error, "feedback_loop",
                                      ExtraItem{"Iterations", i + 1});
                outcome.kind = Kind::StepFailed;
                return outcome;
            }
            // True is the step's stop mark. The kind stays Finished, so execute finalizes the run
            // as it does at the limit.
            if (*result) {
                if (base.verbose) log_stop(i, step.node->name());
                return outcome;
            }
        }
    }
    return outcome;
}

}  // namespace kestrova::agents
