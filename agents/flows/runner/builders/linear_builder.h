// Linear pipelines of a flow: their steps may be agents or containers in their turn. The flow
// runner places the flow's top-level nodes by the same rules.
#pragma once

#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "agents/error.h"
#include "agents/flows/runner/builders/build_context.h"
#include "agents/flows/types/node.h"
#include "agents/pipelines/linear.h"

namespace kestrova::agents {

class LinearBuilder {
  public:
    // A pipeline named by `id` whose steps are the children, placed in order. It gets no cancel
    // flag here; the caller adds it.
    [[nodiscard]] static std::expected<std::shared_ptr<LinearFlowPipeline>, AgentError> build(
        const BuildContext& context, std::string_view id, std::string_view description,
        const std::vector<const FlowNode*>& children);
};

// Puts one node into a linear pipeline by its kind: an agent step, a nested pipeline as one
// step (with a share of the run's stop source), a refusal for "route", nothing for the rest.
[[nodiscard]] std::expected<void, AgentError> place_node(const BuildContext& context,
                                                         LinearFlowPipeline& pipeline,
                                                         const FlowNode& node);

}  // namespace kestrova::agents
