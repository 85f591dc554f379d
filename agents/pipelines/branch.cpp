/*
 * Runs one parallel branch to its end on the calling thread, and returns its record and result
 * together as one value.
 */
#include "agents/pipelines/branch.h"

#include <chrono>

#include "platform/time.h"

namespace kestrova::agents {

BranchResult run_branch(PipelineStep record, std::shared_ptr<PipelineNode> node,
                        std::stop_token group_stop, std::stop_token own_stop) {
    const auto start = std::chrono::steady_clock::now();
    BranchResult out;
    if (group_stop.stop_requested() || own_stop.stop_requested()) {
        out.result = std::unexpected(AgentError::cancelled());
        record.duration_ms = 0;
    } else {
        // The node is handed only the task's own stop, so the group's stop is looked at once,
        // above.
        out.result = node->process(record.input, std::move(own_stop));
        record.duration_ms = platform::time::millis_since(start);
    }
    node.reset();
    out.record = std::move(record);
    return out;
}

}  // namespace kestrova::agents
