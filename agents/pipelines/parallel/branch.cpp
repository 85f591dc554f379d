/*
 * Runs the node on the branch's text unless a stop was already requested, then packs the result,
 * the duration and the branch's identity into one record for the collecting side.
 */
#include "agents/pipelines/parallel/branch.h"

#include <chrono>

namespace kestrova_agents::pipelines::parallel::branch {

BranchResult run_branch(BranchInput input, std::shared_ptr<PipelineNode> node,
                        std::stop_token group_stop, std::stop_token own_stop) {
    const auto start = std::chrono::steady_clock::now();
    BranchResult out;
    if (group_stop.stop_requested() || own_stop.stop_requested()) {
        out.result = std::unexpected(AgentError::cancelled());
        out.duration_ms = 0;
    } else {
        // process gets a view of input.input, so that string may be moved into the result only
        // after this call has returned.
        out.result = node->process(input.input, std::move(own_stop));
        // Whole milliseconds, rounded down: 1.9 ms is recorded as 1.
        out.duration_ms =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count());
    }
    node.reset();
    out.node_id = std::move(input.node_id);
    out.node_name = std::move(input.node_name);
    out.reads = std::move(input.reads);
    out.writes = std::move(input.writes);
    out.input = std::move(input.input);
    out.index = input.index;
    return out;
}

}  // namespace kestrova_agents::pipelines::parallel::branch
