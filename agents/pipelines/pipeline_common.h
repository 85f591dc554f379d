// A pipeline's step list and the operations that append to it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent/base.h"
#include "agents/pipelines/node.h"

namespace kestrova_agents::pipelines::pipeline_common {

using kestrova_agents::agent::base::BaseAgent;
using kestrova_agents::pipelines::node::PipelineNode;

// One step: the context keys it reads (empty: the previous step's output), the key its output
// is stored under (besides the node's id), and the node.
struct NodeEntry {
    std::vector<std::string> reads;
    std::string writes;
    std::shared_ptr<PipelineNode> node;
};

// The three ways to append a step, shared by every pipeline kind. `Derived` gives access to its
// step list through `steps()`; each operation returns the pipeline so calls chain. Nothing is
// checked: empty or repeated keys are stored as given.
template <class Derived>
class PipelineBuilder {
  public:
    // An agent reading the previous output, its output stored under the agent's name.
    Derived& add_agent(std::shared_ptr<BaseAgent> agent) {
        auto node = std::make_shared<node::AgentNode>(std::move(agent));
        std::string writes = node->name();
        self().steps().push_back(NodeEntry{{}, std::move(writes), std::move(node)});
        return self();
    }

    // An agent reading the given keys, its output stored under `writes`.
    Derived& add_agent_with(std::shared_ptr<BaseAgent> agent, std::span<const std::string> reads,
                            std::string_view writes) {
        auto node = std::make_shared<node::AgentNode>(std::move(agent));
        self().steps().push_back(NodeEntry{std::vector<std::string>(reads.begin(), reads.end()),
                                           std::string(writes), std::move(node)});
        return self();
    }

    // Any node (an agent or a nested pipeline) reading the previous output, its output stored
    // under the node's name.
    Derived& add_node(std::shared_ptr<PipelineNode> node) {
        std::string writes = node->name();
        self().steps().push_back(NodeEntry{{}, std::move(writes), std::move(node)});
        return self();
    }

  private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace kestrova_agents::pipelines::pipeline_common
