#include "agents/pipelines/parallel.h"

#include <fmt/format.h>

#include "agents/callbacks/callback_events.h"
#include "agents/pipelines/pipeline_logger.h"
#include "agents/pipelines/step_executor.h"

namespace kestrova::agents {

void spawn_branches(const PipelineBase& base, std::vector<PipelineStep> records,
                    platform::rt::JoinSet<BranchResult>& set, std::stop_token group_stop) {
    for (auto& record : records) {
        auto node = base.nodes[record.index].node;
        base.callbacks.emit(CallbackEvent::PipelineStepStart{record.node_id, "agent", record.index,
                                                             record.node_name});
        set.spawn([record = std::move(record), node = std::move(node),
                   group_stop](std::stop_token own_stop) mutable {
            return run_branch(std::move(record), std::move(node), std::move(group_stop),
                              std::move(own_stop));
        });
    }
}

Collected collect_results(const PipelineBase& base, PipelineRun& run,
                          platform::rt::JoinSet<BranchResult>& set, std::stop_token group_stop) {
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
        if (base.verbose) {
            if (r.result) {
                log_parallel_node_done(r.record.node_name, r.record.duration_ms, r.result->content);
            } else {
                log_parallel_node_failed(r.record.node_name, r.record.duration_ms,
                                         r.result.error().message());
            }
        }
        const PipelineStep& done =
            record_step(run, base.callbacks, std::move(r.record), std::move(r.result));
        if (done.status == PipelineStatus::Completed) {
            if (!done.output.empty()) out.last_output = done.output;
            continue;
        }
        const std::string error = *done.error;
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

std::expected<PipelineRun, AgentError> ParallelPipeline::execute(std::string_view input,
                                                                 std::stop_token given) const {
    const std::stop_token stop = base_.run_stop(std::move(given));
    PipelineRun run = base_.setup_run("ParallelPipeline", input, std::nullopt);
    // Every branch reads the same snapshot, never another branch's output.
    const auto snapshot = run.context;
    std::vector<PipelineStep> records;
    records.reserve(base_.nodes.size());
    for (std::uint32_t i = 0; i < base_.nodes.size(); ++i) {
        const auto& step = base_.nodes[i];
        records.push_back(step_record(step, resolve_input(step, input, snapshot), i));
    }
    Collected collected;
    {
        platform::rt::JoinSet<BranchResult> set;
        if (base_.verbose) log_parallel_launch(records.size());
        spawn_branches(base_, std::move(records), set, stop);
        // Each branch is a task with a stop of its own; the group's stop (the run's, or that of
        // the branch this group runs in) reaches them through their tasks.
        std::stop_callback pass_on(stop, [&set] { set.abort_all(); });
        collected = collect_results(base_, run, set, stop);
        // Leaving the scope abandons the branches still running and waits for them to stop.
    }
    if (collected.stopped) return std::unexpected(AgentError::cancelled());
    if (!collected.failed) {
        base_.finalize_run(std::nullopt, run, collected.last_output, "parallel", std::nullopt);
    }
    return run;
}

}  // namespace kestrova::agents
