// One branch of a parallel pipeline: its step record, its result, and the task that runs it.
#pragma once

#include <expected>
#include <memory>
#include <stop_token>

#include "agents/error.h"
#include "agents/pipelines/node.h"
#include "agents/pipelines/pipeline.h"
#include "agents/types/agent.h"

namespace kestrova::agents {

struct BranchResult {
    // The step's record as the branch gives it back: what it was started with (its input is
    // text only: a branch gets no pictures) and how long it took; the collecting side fills in
    // the outcome.
    PipelineStep record;
    std::expected<AgentResult, AgentError> result = std::unexpected(AgentError::cancelled());
};

// The body of one branch task: when the group's stop or the task's own was requested (the run
// was stopped, or the group has already given up on its branches) the node is not called and
// the result is "Flow cancelled" after 0 ms; otherwise the node's process runs on the record's
// input text with the task's stop, and is timed on a monotonic clock. Emits nothing and never
// touches the run's context: the collecting side does all of that.
BranchResult run_branch(PipelineStep record, std::shared_ptr<PipelineNode> node,
                        std::stop_token group_stop, std::stop_token own_stop);

}  // namespace kestrova::agents
