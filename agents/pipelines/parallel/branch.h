// One branch of a parallel pipeline: its resolved input, its result, and the task that runs it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "agents/error/error.h"
#include "agents/pipelines/node.h"
#include "agents/pipelines/pipeline_base.h"
#include "agents/types/agent.h"

namespace kestrova_agents::pipelines::parallel::branch {

using kestrova_agents::error::AgentError;
using kestrova_agents::pipelines::node::PipelineNode;

using kestrova_agents::types::agent::AgentResult;
using kestrova_agents::types::id::NodeId;

struct BranchInput {
    NodeId node_id;
    std::string node_name;
    std::vector<std::string> reads;  // the keys the input was read from, or "_prev"
    std::string writes;
    std::string input;  // text only: a branch gets no pictures
    std::uint32_t index = 0;
};

struct BranchResult {
    NodeId node_id;
    std::string node_name;
    std::vector<std::string> reads;
    std::string writes;
    std::string input;
    std::expected<AgentResult, AgentError> result = std::unexpected(AgentError::cancelled());
    std::uint64_t duration_ms = 0;
    std::uint32_t index = 0;
};

// The body of one branch task: when the group's stop or the task's own was requested (the run
// was stopped, or the group has already given up on its branches) the node is not called and
// the result is "Flow cancelled" after 0 ms; otherwise the node's process runs on the input
// text with the task's stop, and is timed on a monotonic clock. Emits nothing and never touches
// the run's context: the collecting side does all of that.
BranchResult run_branch(BranchInput input, std::shared_ptr<PipelineNode> node,
                        std::stop_token group_stop, std::stop_token own_stop);

}  // namespace kestrova_agents::pipelines::parallel::branch
