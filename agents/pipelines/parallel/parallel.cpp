#include "agents/pipelines/parallel/parallel.h"

#include <fmt/format.h>

#include "agents/callbacks/callback_events.h"
#include "agents/pipelines/pipeline_logger/pipeline_logger.h"
#include "agents/pipelines/step_runner/step_executor.h"

namespace kestrova_agents::pipelines::parallel {

namespace logger = kestrova_agents::pipelines::pipeline_logger;
namespace rt = kestrova_platform::rt;
using branch::BranchInput;
using branch::BranchResult;
using kestrova_agents::callbacks::callback_events::CallbackEvent;
using kestrova_agents::types::pipeline::PipelineStatus;
using kestrova_agents::types::pipeline::PipelineStep;

namespace spawner {

void spawn_branches(const PipelineBase& base, std::vector<BranchInput> inputs,
                    rt::JoinSet<BranchResult>& set, std::stop_token group_stop) {
    for (auto& in : inputs) {
        auto node = base.nodes[in.index].node;
        base.callbacks.emit(
            CallbackEvent::PipelineStepStart{in.node_id, "agent", in.index, in.node_name});
        set.spawn([in = std::move(in), node = std::move(node),
                   group_stop](std::stop_token own_stop) mutable {
            return branch::run_branch(std::move(in), std::move(node), std::move(group_stop),
                                      std::move(own_stop));
        });
    }
}

}  // namespace spawner

namespace collector {

Collected collect_results(const PipelineBase& base, PipelineRun& run,
                          rt::JoinSet<BranchResult>& set, std::stop_token group_stop) {
    Collected out;
    while (auto next = set.join_next()) {
        if (group_stop.stop_requested()) {
            // Stopped from outside (the user, a failure elsewhere in the run, or an enclosing
            // group that gave up on this one): the branches are stopping too, and nothing of
            // this group is reported any more.
            out.stopped = true;
            return out;
        }
        if (!next->has_value()) {
            set.abort_all();
            // The branch's task died with an exception: no step event and no step record.
            const std::string error =
                fmt::format("Parallel branch panicked: {}", next->error().message);
            base.emit_error(error, "parallel");
            run.fail(error);
            out.failed = true;
            return out;
        }
        BranchResult& r = **next;
        PipelineStep record;
        record.node_id = r.node_id;
        record.node_name = r.node_name;
        record.reads = std::move(r.reads);
        record.writes = r.writes;
        record.input = std::move(r.input);
        record.duration_ms = r.duration_ms;
        record.index = r.index;
        if (r.result) {
            auto& result = *r.result;
            if (base.verbose) {
                logger::parallel::log_parallel_node_done(r.node_name, r.duration_ms,
                                                         result.content);
            }
            base.callbacks.emit(CallbackEvent::PipelineStepDone{r.node_id, "agent", r.index,
                                                                r.node_name, r.duration_ms});
            run.context.set(r.writes, result.payload);
            run.context.set(r.node_id, std::move(result.payload));
            if (!result.content.empty()) out.last_output = result.content;
            record.output = std::move(result.content);
            record.status = PipelineStatus::Completed;
            run.steps.push_back(std::move(record));
            continue;
        }
        const std::string error = r.result.error().message();
        if (base.verbose)
            logger::parallel::log_parallel_node_failed(r.node_name, r.duration_ms, error);
        base.callbacks.emit(
            CallbackEvent::PipelineStepError{r.node_id, "agent", r.index, r.node_name, error});
        record.error = error;
        record.status = PipelineStatus::Failed;
        run.steps.push_back(std::move(record));
        // The stop is the whole run's: branches not yet started and every later step of the
        // enclosing pipelines see a cancelled run. The group gives up on its other branches
        // before it reports its failure, so none of them reports anything after it.
        if (base.cancel.stop_possible()) base.cancel.request_stop();
        set.abort_all();
        run.fail(error);
        base.emit_error(error, "parallel");
        out.failed = true;
        return out;
    }
    return out;
}

}  // namespace collector

std::expected<PipelineRun, AgentError> ParallelPipeline::execute(std::string_view input,
                                                                 std::stop_token given) const {
    const std::stop_token stop = base_.run_stop(std::move(given));
    PipelineRun run = base_.setup_run("ParallelPipeline", input, std::nullopt);
    // Every branch reads the same snapshot, never another branch's output.
    const auto snapshot = run.context;
    std::vector<BranchInput> inputs;
    inputs.reserve(base_.nodes.size());
    for (std::uint32_t i = 0; i < base_.nodes.size(); ++i) {
        const auto& step = base_.nodes[i];
        auto resolved = step_runner::step_executor::resolve_input(step, input, snapshot);
        inputs.push_back(BranchInput{step.node->id(), step.node->name(), std::move(resolved.keys),
                                     step.writes, std::move(resolved.text), i});
    }
    collector::Collected collected;
    {
        rt::JoinSet<BranchResult> set;
        if (base_.verbose) logger::parallel::log_parallel_launch(inputs.size());
        spawner::spawn_branches(base_, std::move(inputs), set, stop);
        // Each branch is a task with a stop of its own; the group's stop (the run's, or that of
        // the branch this group runs in) reaches them through their tasks.
        std::stop_callback pass_on(stop, [&set] { set.abort_all(); });
        collected = collector::collect_results(base_, run, set, stop);
        // Leaving the scope abandons the branches still running and waits for them to stop.
    }
    if (collected.stopped) return std::unexpected(AgentError::cancelled());
    if (!collected.failed) {
        base_.finalize_run(std::nullopt, run, collected.last_output, "parallel", std::nullopt);
    }
    return run;
}

}  // namespace kestrova_agents::pipelines::parallel
