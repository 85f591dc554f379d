// The parallel pipeline: every step (branch) runs at the same time on the same input; the
// results are gathered in the order the branches finish.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agents/pipelines/branch.h"
#include "agents/pipelines/pipeline_base.h"
#include "platform/rt.h"

namespace kestrova::agents {

class ParallelPipeline final : public PipelineBuilder<ParallelPipeline> {
  public:
    using PipelineBuilder::PipelineBuilder;

    // Gives the run: Completed with the last non-empty output in finishing order, or Failed
    // with the first failing branch's text (which also requests the run's stop, when one is
    // attached, ending the run) or a panicked branch's "Parallel branch panicked: {}". A group
    // whose own stop is requested while it waits ends as cancelled and reports nothing more.
    // Each branch runs with a stop of its own, requested when the group's is and when the group
    // gives up on its branches (at a failure, or when it returns); a branch in the middle of a
    // model stream closes it at once. The group returns only once its branches have stopped,
    // so nothing of theirs follows.
    [[nodiscard]] std::expected<PipelineRun, AgentError> execute(
        std::string_view input, std::stop_token stop = {}) const override;
};

// Emits PipelineStepStart for each branch in step order, each just before its task starts.
// Each branch starts from its step record (see branch::BranchResult).
void spawn_branches(const PipelineBase& base, std::vector<PipelineStep> records,
                    platform::rt::JoinSet<BranchResult>& set, std::stop_token group_stop);

struct Collected {
    std::string last_output;  // the last non-empty output in finishing order
    bool failed = false;
    bool stopped = false;  // the group's stop was requested: nothing more was reported
};
// Takes finished branches until none is left, one fails (or panicked) or the group's stop is
// requested. At a failure the remaining branches are told to stop before it is reported.
Collected collect_results(const PipelineBase& base, PipelineRun& run,
                          platform::rt::JoinSet<BranchResult>& set, std::stop_token group_stop);

}  // namespace kestrova::agents
