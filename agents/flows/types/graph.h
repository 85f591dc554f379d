// Queries on the drawn graph of a flow document. The member queries of FlowDefinition
// (trigger_is_wired, root_nodes, chain_children, children_via_edges) are defined in graph.cpp;
// this header adds the wiring order they use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "agents/flows/types/definition.h"

namespace kestrova_agents::flows::types::graph {

using kestrova_agents::flows::types::edge::FlowEdge;
using kestrova_agents::flows::types::node::FlowNode;

// The nodes in the order they run: each after the nodes wired into it by plain edges between
// two listed nodes; among nodes that are ready, the earliest in the list goes first; nodes on or
// behind a cycle follow at the end in list order. Never drops or repeats a node.
std::vector<const FlowNode*> order_by_wiring(std::span<const FlowNode* const> nodes,
                                             std::span<const FlowEdge> edges);

// N for a source handle "child-N" (N: one or more ASCII digits after an optional "+", fitting
// in 64 bits); nothing for any other handle.
std::optional<std::uint64_t> child_handle_number(std::string_view handle);

}  // namespace kestrova_agents::flows::types::graph
