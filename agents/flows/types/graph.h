// Queries on the drawn graph of a flow document. The member queries of FlowDefinition
// (trigger_is_wired, root_nodes, chain_children, children_via_edges) are defined in graph.cpp;
// this header adds the wiring order they use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agents/flows/types/definition.h"

namespace kestrova::agents {

// The nodes in the order they run: each after the nodes wired into it by plain edges between
// two listed nodes; among nodes that are ready, the earliest in the list goes first; nodes on or
// behind a cycle follow at the end in list order. Never drops or repeats a node.
std::vector<const FlowNode*> order_by_wiring(std::span<const FlowNode* const> nodes,
                                             std::span<const FlowEdge> edges);

// The lookups behind the child queries, built once per document in time linear in its nodes
// and edges, so that asking every node for its children costs no more than the answers:
// FlowDefinition's own queries build one per call. Borrows the document, which must outlive
// it and stay unchanged.
class GraphIndex {
  public:
    explicit GraphIndex(const FlowDefinition& flow);

    // The first node in document order with this id, or null.
    const FlowNode* node(std::string_view id) const;
    // As FlowDefinition::chain_children and children_via_edges.
    std::vector<const FlowNode*> chain_children(std::string_view id) const;
    std::vector<const FlowNode*> children_via_edges(std::string_view id) const;
    // The nodes whose parentId names `id`, in document order.
    std::vector<const FlowNode*> parented_by(std::string_view id) const;

  private:
    template <class T>
    using ById = std::unordered_map<std::string_view, std::vector<T>>;

    bool has_nodes_and_edges_;
    std::unordered_map<std::string_view, const FlowNode*> by_id_;
    ById<const FlowEdge*> plain_from_;                               // document order
    ById<std::pair<std::uint64_t, const FlowEdge*>> numbered_from_;  // ascending N, stable
    ById<const FlowNode*> by_parent_pipeline_;                       // document order
    ById<const FlowNode*> by_parent_id_;                             // document order
};

// N for a source handle "child-N" (N: one or more ASCII digits after an optional "+", fitting
// in 64 bits); nothing for any other handle.
std::optional<std::uint64_t> child_handle_number(std::string_view handle);

}  // namespace kestrova::agents
