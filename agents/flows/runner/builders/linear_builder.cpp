/*
 * Places flow nodes as steps of a linear pipeline, choosing the builder by node type. Building a
 * linear pipeline and placing a node call each other, so containers nest to the depth the flow
 * describes. A refusal deep inside passes up unchanged and ends each enclosing build.
 */
#include "agents/flows/runner/builders/linear_builder.h"

#include <fmt/format.h>

#include "agents/flows/runner/builders/agent_builder.h"
#include "agents/flows/runner/builders/group_builder.h"
#include "agents/pipelines/node.h"
#include "platform/result.h"

namespace kestrova::agents {

namespace {

// A group built for one step: nested as that step with a share of the run's stop source, or its
// refusal passed on.
template <class Nested>
[[nodiscard]] std::expected<void, AgentError> add_nested(
    const BuildContext& context, LinearFlowPipeline& pipeline,
    std::expected<std::shared_ptr<Nested>, AgentError> built) {
    KESTROVA_FORWARD_ERROR(built);
    // Must come before the next line, which moves the pipeline out of `built`. A source without a
    // stop state is not attached.
    if (context.cancel.stop_possible()) (*built)->set_cancel(context.cancel);
    pipeline.add_node(std::make_shared<PipelineAsNode>(std::move(*built)));
    return {};
}

}  // namespace

std::expected<void, AgentError> place_node(const BuildContext& context,
                                           LinearFlowPipeline& pipeline, const FlowNode& node) {
    switch (node.type) {
        case FlowNodeType::Agent:
            return AgentBuilder::place(context, pipeline, node);
        case FlowNodeType::FeedbackLoop:
            return add_nested(context, pipeline, FeedbackLoopBuilder::build(context, node));
        // The node's id stands in for its name, so the nested step writes its output under the id.
        case FlowNodeType::LinearPipeline:
            return add_nested(context, pipeline,
                              LinearBuilder::build(context, node.id, node.data.description,
                                                   context.resolver.resolve_chain_children(node)));
        case FlowNodeType::ParallelPipeline:
            return add_nested(context, pipeline, ParallelBuilder::build(context, node));
        case FlowNodeType::Route:
            // Refused aloud rather than skipped like the kinds below, so a flow does not run with
            // its routing silently left out.
            return std::unexpected(AgentError::other(
                fmt::format("Route node '{}' not yet supported in FlowRunner", node.id)));
        default:
            // Triggers, inputs, outputs, memories, containers and tool nodes never run.
            return {};
    }
}

std::expected<std::shared_ptr<LinearFlowPipeline>, AgentError> LinearBuilder::build(
    const BuildContext& context, std::string_view id, std::string_view description,
    const std::vector<const FlowNode*>& children) {
    // The id fills both the id and the name. The trigger flag stays false, so a linear pipeline
    // gets no seeded trigger key, unlike loops and parallel groups.
    return prepare_group<LinearFlowPipeline>(
        context, GroupHead{id, id, description}, children,
        [&](LinearFlowPipeline& pipeline, const FlowNode& child) {
            return place_node(context, pipeline, child);
        });
}

}  // namespace kestrova::agents
