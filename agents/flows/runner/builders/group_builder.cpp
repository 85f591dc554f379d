#include "agents/flows/runner/builders/group_builder.h"

#include <fmt/format.h>

#include "agents/flows/runner/builders/agent_builder.h"

namespace kestrova::agents {

namespace {

// A group of agents only: its members are the node's chain children, one agent step each; a
// member that is not an agent node is refused with
// "{label} '{container}' child '{child}' must be an agent".
template <class Group>
[[nodiscard]] std::expected<std::shared_ptr<Group>, AgentError> build_agent_group(
    const BuildContext& context, const FlowNode& node, std::string_view label) {
    const GroupHead head{node.id, node.data.name, node.data.description, true};
    return prepare_group<Group>(
        context, head, context.resolver.resolve_chain_children(node),
        [&](Group& group, const FlowNode& child) -> std::expected<void, AgentError> {
            if (child.type != FlowNodeType::Agent) {
                return std::unexpected(AgentError::other(
                    fmt::format("{} '{}' child '{}' must be an agent", label, node.id, child.id)));
            }
            return AgentBuilder::place(context, group, child);
        });
}

}  // namespace

std::expected<std::shared_ptr<FeedbackLoop>, AgentError> FeedbackLoopBuilder::build(
    const BuildContext& context, const FlowNode& node) {
    auto loop = build_agent_group<FeedbackLoop>(context, node, "FeedbackLoop");
    KESTROVA_FORWARD_ERROR(loop);
    if (node.data.max_iterations) (*loop)->max_iterations = *node.data.max_iterations;
    if (node.data.output_agent_id && !node.data.output_agent_id->empty()) {
        (*loop)->set_output_agent_id(*node.data.output_agent_id);
    }
    return loop;
}

std::expected<std::shared_ptr<ParallelPipeline>, AgentError> ParallelBuilder::build(
    const BuildContext& context, const FlowNode& node) {
    return build_agent_group<ParallelPipeline>(context, node, "ParallelPipeline");
}

}  // namespace kestrova::agents
