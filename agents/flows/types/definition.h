// A flow document as the Agent Composer draws it: nodes and the edges that wire them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/flows/types/edge.h"
#include "agents/flows/types/node.h"

namespace kestrova::agents {

using Json = nlohmann::json;

// "1.0": the version of a document whose `version` key is absent.
std::string default_version();

struct FlowDefinition {
    std::string id;
    std::string name;
    std::string description;
    std::string version = default_version();
    std::vector<FlowNode> nodes;  // document order decides every tie of the graph queries
    std::vector<FlowEdge> edges;

    // Reads a document; the failure is the reader's fixed text for the first problem met (a
    // document that is not an object is refused like any other record).
    [[nodiscard]] static std::expected<FlowDefinition, std::string> from_json(const Json& value);

    // Graph queries (graph.cpp). Results point into `nodes` and live as long as the document.

    // True when some edge leaves a trigger.
    bool trigger_is_wired() const;
    // The top-level nodes of a run, in wiring order.
    std::vector<const FlowNode*> root_nodes() const;
    // The agents chained from `id` along plain edges, else the nodes whose parent pipeline it is.
    std::vector<const FlowNode*> chain_children(std::string_view id) const;
    // The targets of `id`'s "child-N" edges in ascending N (document order among equals).
    std::vector<const FlowNode*> children_via_edges(std::string_view id) const;

    // The first node in document order with this id, or null.
    const FlowNode* find_node(std::string_view id) const;
};

}  // namespace kestrova::agents
