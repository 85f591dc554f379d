#include "agents/flows/runner/builders/linear_builder.h"

#include <fmt/format.h>

#include "agents/flows/runner/builders/agent_builder.h"
#include "agents/flows/runner/builders/group_builder.h"
#include "agents/pipelines/node.h"

namespace kestrova_agents::flows::runner::builders::linear_builder {

using agent_builder::AgentBuilder;
using feedback_loop_builder::FeedbackLoopBuilder;
using kestrova_agents::flows::types::node::FlowNodeType;
using kestrova_agents::pipelines::node::PipelineAsNode;
using parallel_builder::ParallelBuilder;

namespace {

template <class Nested>
void add_nested(const BuildContext& context, LinearFlowPipeline& pipeline,
                std::shared_ptr<Nested> nested) {
    if (context.cancel.stop_possible()) nested->set_cancel(context.cancel);
    pipeline.add_node(std::make_shared<PipelineAsNode>(std::move(nested)));
}

}  // namespace

std::expected<void, AgentError> place_node(const BuildContext& context,
                                           LinearFlowPipeline& pipeline, const FlowNode& node) {
    switch (node.type) {
        case FlowNodeType::Agent: {
            auto agent = AgentBuilder::build(context, node);
            if (!agent) return std::unexpected(std::move(agent.error()));
            AgentBuilder::add_to_pipeline(pipeline, node, std::move(*agent));
            return {};
        }
        case FlowNodeType::FeedbackLoop: {
            auto loop = FeedbackLoopBuilder::build(context, node);
            if (!loop) return std::unexpected(std::move(loop.error()));
            add_nested(context, pipeline, std::move(*loop));
            return {};
        }
        case FlowNodeType::LinearPipeline: {
            auto nested = LinearBuilder::build(context, node.id, node.data.description,
                                               context.resolver.resolve_chain_children(node));
            if (!nested) return std::unexpected(std::move(nested.error()));
            add_nested(context, pipeline, std::move(*nested));
            return {};
        }
        case FlowNodeType::ParallelPipeline: {
            auto parallel = ParallelBuilder::build(context, node);
            if (!parallel) return std::unexpected(std::move(parallel.error()));
            add_nested(context, pipeline, std::move(*parallel));
            return {};
        }
        case FlowNodeType::Route:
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
    auto pipeline = std::make_shared<LinearFlowPipeline>(id, description);
    pipeline->set_id(id);
    pipeline->base().verbose = context.verbose;
    pipeline->base().callbacks = context.callbacks;
    for (const FlowNode* child : children) {
        auto placed = place_node(context, *pipeline, *child);
        if (!placed) return std::unexpected(std::move(placed.error()));
    }
    return pipeline;
}

}  // namespace kestrova_agents::flows::runner::builders::linear_builder
