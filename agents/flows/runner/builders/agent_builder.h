// Turns one agent node into a runnable agent (local, relay, or either wearing a memory) and
// puts it into a pipeline as a step.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "agents/agent/base.h"
#include "agents/error.h"
#include "agents/flows/runner/builders/build_context.h"
#include "agents/flows/types/node.h"
#include "platform/result.h"

namespace kestrova::agents {

class AgentBuilder {
  public:
    // A relay agent when the run has a turn executor, otherwise a local agent with exactly its
    // declared tools (refused when the run cannot provide one); wrapped in a memory-wearing
    // agent when the node names a memory agent.
    [[nodiscard]] static std::expected<std::shared_ptr<BaseAgent>, AgentError> build(
        const BuildContext& context, const FlowNode& node);

    // The history the node's agent keeps: none without conversation memory; the flow's shared
    // history under the node's id when the run has conversations; else one of its own.
    static std::optional<SharedHistory> conversation(const BuildContext& context,
                                                     const FlowNode& node);

    // Appends the agent as one step: reading the previous output when the node reads nothing,
    // else reading its keys and writing under `writes` (or the node's name).
    template <class Pipeline>
    static void add_to_pipeline(Pipeline& pipeline, const FlowNode& node,
                                std::shared_ptr<BaseAgent> agent) {
        if (node.data.reads.empty()) {
            pipeline.add_agent(std::move(agent));
        } else {
            pipeline.add_agent_with(std::move(agent), node.data.reads,
                                    node.data.writes ? *node.data.writes : node.data.name);
        }
    }

    // Builds the node's agent and appends it as one step; a refused build appends nothing.
    template <class Pipeline>
    [[nodiscard]] static std::expected<void, AgentError> place(const BuildContext& context,
                                                               Pipeline& pipeline,
                                                               const FlowNode& node) {
        auto agent = build(context, node);
        KESTROVA_FORWARD_ERROR(agent);
        add_to_pipeline(pipeline, node, std::move(*agent));
        return {};
    }
};

}  // namespace kestrova::agents
