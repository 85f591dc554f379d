// Feedback loops and parallel pipelines: groups whose members are agents only.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/error/error.h"
#include "agents/flows/runner/builders/build_context.h"
#include "agents/flows/types/node.h"
#include "agents/pipelines/feedback_loop/feedback_loop.h"
#include "agents/pipelines/parallel/parallel.h"

namespace kestrova_agents::flows::runner::builders {

using kestrova_agents::error::AgentError;
using kestrova_agents::flows::types::node::FlowNode;
using kestrova_agents::pipelines::feedback_loop::feedback_loop::FeedbackLoop;
using kestrova_agents::pipelines::parallel::ParallelPipeline;

namespace group_builder {

class GroupBuilder {
  public:
    // One agent step per member, in order; a member that is not an agent node is refused with
    // "{label} '{container}' child '{child}' must be an agent".
    [[nodiscard]] static std::expected<void, AgentError> build_agent_children(
        const BuildContext& context, FeedbackLoop& group, const FlowNode& node,
        std::string_view label);
    [[nodiscard]] static std::expected<void, AgentError> build_agent_children(
        const BuildContext& context, ParallelPipeline& group, const FlowNode& node,
        std::string_view label);

    // The flow's trigger id with the empty text, so the key is present in every run of the
    // group; nothing when the flow has no trigger.
    static std::optional<std::map<std::string, std::string>> propagate_trigger_context(
        const BuildContext& context);
};

}  // namespace group_builder

namespace feedback_loop_builder {

class FeedbackLoopBuilder {
  public:
    [[nodiscard]] static std::expected<std::shared_ptr<FeedbackLoop>, AgentError> build(
        const BuildContext& context, const FlowNode& node);
};

}  // namespace feedback_loop_builder

namespace parallel_builder {

class ParallelBuilder {
  public:
    [[nodiscard]] static std::expected<std::shared_ptr<ParallelPipeline>, AgentError> build(
        const BuildContext& context, const FlowNode& node);
};

}  // namespace parallel_builder

}  // namespace kestrova_agents::flows::runner::builders
