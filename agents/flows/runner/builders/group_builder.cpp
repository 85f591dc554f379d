#include "agents/flows/runner/builders/group_builder.h"

#include <fmt/format.h>

#include "agents/flows/runner/builders/agent_builder.h"
#include "platform/result/result.h"

namespace kestrova_agents::flows::runner::builders {

using agent_builder::AgentBuilder;
using kestrova_agents::flows::types::node::FlowNodeType;

namespace group_builder {

namespace {

template <class Group>
[[nodiscard]] std::expected<void, AgentError> build_members(const BuildContext& context,
                                                            Group& group, const FlowNode& node,
                                                            std::string_view label) {
    for (const FlowNode* child : context.resolver.resolve_chain_children(node)) {
        if (child->type != FlowNodeType::Agent) {
            return std::unexpected(AgentError::other(
                fmt::format("{} '{}' child '{}' must be an agent", label, node.id, child->id)));
        }
        auto agent = AgentBuilder::build(context, *child);
        KESTROVA_FORWARD_ERROR(agent);
        AgentBuilder::add_to_pipeline(group, *child, std::move(*agent));
    }
    return {};
}

}  // namespace

std::expected<void, AgentError> GroupBuilder::build_agent_children(const BuildContext& context,
                                                                   FeedbackLoop& group,
                                                                   const FlowNode& node,
                                                                   std::string_view label) {
    return build_members(context, group, node, label);
}

std::expected<void, AgentError> GroupBuilder::build_agent_children(const BuildContext& context,
                                                                   ParallelPipeline& group,
                                                                   const FlowNode& node,
                                                                   std::string_view label) {
    return build_members(context, group, node, label);
}

std::optional<std::map<std::string, std::string>> GroupBuilder::propagate_trigger_context(
    const BuildContext& context) {
    const auto& trigger = context.resolver.trigger_id();
    if (!trigger) return std::nullopt;
    return std::map<std::string, std::string>{{*trigger, ""}};
}

}  // namespace group_builder

namespace feedback_loop_builder {

std::expected<std::shared_ptr<FeedbackLoop>, AgentError> FeedbackLoopBuilder::build(
    const BuildContext& context, const FlowNode& node) {
    auto loop = std::make_shared<FeedbackLoop>(node.data.name, node.data.description);
    loop->set_id(node.id);
    loop->base().verbose = context.verbose;
    loop->base().callbacks = context.callbacks;
    if (auto seed = group_builder::GroupBuilder::propagate_trigger_context(context)) {
        loop->set_initial_context(std::move(*seed));
    }
    if (node.data.max_iterations) loop->max_iterations = *node.data.max_iterations;
    if (node.data.output_agent_id && !node.data.output_agent_id->empty()) {
        loop->set_output_agent_id(*node.data.output_agent_id);
    }
    auto members =
        group_builder::GroupBuilder::build_agent_children(context, *loop, node, "FeedbackLoop");
    KESTROVA_FORWARD_ERROR(members);
    return loop;
}

}  // namespace feedback_loop_builder

namespace parallel_builder {

std::expected<std::shared_ptr<ParallelPipeline>, AgentError> ParallelBuilder::build(
    const BuildContext& context, const FlowNode& node) {
    auto pipeline = std::make_shared<ParallelPipeline>(node.data.name, node.data.description);
    pipeline->set_id(node.id);
    pipeline->base().verbose = context.verbose;
    pipeline->base().callbacks = context.callbacks;
    if (auto seed = group_builder::GroupBuilder::propagate_trigger_context(context)) {
        pipeline->set_initial_context(std::move(*seed));
    }
    auto members = group_builder::GroupBuilder::build_agent_children(context, *pipeline, node,
                                                                     "ParallelPipeline");
    KESTROVA_FORWARD_ERROR(members);
    return pipeline;
}

}  // namespace parallel_builder

}  // namespace kestrova_agents::flows::runner::builders
