/*
 * Answers structural questions about a flow document: which nodes are roots, which are children of
 * a given id, and in what order they run. GraphIndex splits edges by their source handle, plain
 * ones feeding chain_children and numbered ones feeding children_via_edges. The root query filters
 * the nodes, by reachability too when there are triggers, and passes the survivors to
 * order_by_wiring. Node results are pointers into the document and lookup keys are views of its
 * strings, so the document has to stay in place while either is used.
 */
#include "agents/flows/types/graph.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace kestrova::agents {
namespace {

// First node in document order for each id.
std::unordered_map<std::string_view, const FlowNode*> index_by_id(
    const std::vector<FlowNode>& nodes) {
    std::unordered_map<std::string_view, const FlowNode*> index;
    index.reserve(nodes.size());
    for (const auto& n : nodes) index.emplace(n.id, &n);
    return index;
}

}  // namespace
}  // namespace kestrova::agents

namespace kestrova::agents {

// Strips the prefix and at most one plus sign, then reads the rest digit by digit, so "child-007"
// gives 7 while "child-++1" and "child--3" give nothing.
std::optional<std::uint64_t> child_handle_number(std::string_view handle) {
    constexpr std::string_view kPrefix = "child-";
    if (!handle.starts_with(kPrefix)) return std::nullopt;
    std::string_view digits = handle.substr(kPrefix.size());
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. With value at
        // 1844674407370955161 a next digit of 5 still fits, but for 6 the bound falls to
        // 1844674407370955160 and the handle is rejected.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// Takes one pass over the nodes and one over the edges. An edge whose handle is set but is not a
// child number lands in neither edge list, so the child queries never see it.
GraphIndex::GraphIndex(const FlowDefinition& flow)
    : has_nodes_and_edges_(!flow.nodes.empty() && !flow.edges.empty()) {
    by_id_.reserve(flow.nodes.size());
    for (const auto& n : flow.nodes) {
        by_id_.emplace(n.id, &n);
        if (n.data.parent_pipeline) by_parent_pipeline_[*n.data.parent_pipeline].push_back(&n);
        if (n.parent_id) by_parent_id_[*n.parent_id].push_back(&n);
    }
    for (const auto& e : flow.edges) {
        if (!e.source_handle) {
            plain_from_[e.source].push_back(&e);
        } else if (auto number = child_handle_number(*e.source_handle)) {
            numbered_from_[e.source].emplace_back(*number, &e);
        }
    }
    // Comparing numbers alone, and stably, leaves edges with equal numbers in document order;
    // comparing whole pairs would order them by pointer instead.
    for (auto& [source, list] : numbered_from_) {
        std::stable_sort(list.begin(), list.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
}

const FlowNode* GraphIndex::node(std::string_view id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
}

// Walks plain edges from agent to agent and falls back to the parent pipeline members only when no
// first agent is found. The id itself needs no node, since edges are looked up by source text.
std::vector<const FlowNode*> GraphIndex::chain_children(std::string_view id) const {
    std::vector<const FlowNode*> chain;
    if (has_nodes_and_edges_) {
        // The first plain edge leaving `from` in document order that reaches an agent.
        auto next_agent = [&](std::string_view from) -> const FlowNode* {
            auto it = plain_from_.find(from);
            if (it == plain_from_.end()) return nullptr;
            for (const FlowEdge* e : it->second) {
                const FlowNode* t = node(e->target);
                if (t && t->type == FlowNodeType::Agent) return t;
            }
            return nullptr;
        };
        if (const FlowNode* head = next_agent(id)) {
            chain.push_back(head);
            std::unordered_set<std::string_view> in_chain{head->id};
            while (const FlowNode* next = next_agent(chain.back()->id)) {
                // A target already in the chain closes a loop, as in A to B to A; stopping here is
                // what makes the walk end.
                if (!in_chain.insert(next->id).second) break;
                chain.push_back(next);
            }
            return chain;
        }
    }
    if (auto it = by_parent_pipeline_.find(id); it != by_parent_pipeline_.end()) {
        chain = it->second;
    }
    return chain;
}

std::vector<const FlowNode*> GraphIndex::children_via_edges(std::string_view id) const {
    std::vector<const FlowNode*> out;
    auto it = numbered_from_.find(id);
    if (it == numbered_from_.end()) return out;
    // Targets without a node are left out, and a node wired under two numbers appears twice.
    for (const auto& [number, e] : it->second) {
        if (const FlowNode* t = node(e->target)) out.push_back(t);
    }
    return out;
}

std::vector<const FlowNode*> GraphIndex::parented_by(std::string_view id) const {
    auto it = by_parent_id_.find(id);
    return it == by_parent_id_.end() ? std::vector<const FlowNode*>{} : it->second;
}

std::vector<const FlowNode*> order_by_wiring(std::span<const FlowNode* const> nodes,
                                             std::span<const FlowEdge> edges) {
    std::vector<const FlowNode*> out(nodes.begin(), nodes.end());
    const std::size_t n = nodes.size();
    if (n < 2) return out;

    // Position of the first listed node with each id: a repeated id gets its links only at its
    // first occurrence.
    std::unordered_map<std::string_view, std::size_t> position;
    position.reserve(n);
    for (std::size_t i = 0; i < n; ++i) position.emplace(nodes[i]->id, i);

    std::vector<std::vector<std::size_t>> successors(n);
    std::vector<std::size_t> incoming(n, 0);
    std::unordered_set<std::uint64_t> links;  // (source, target) pairs already counted
    bool any_link = false;
    for (const auto& e : edges) {
        if (e.source_handle) continue;  // a named connector never orders siblings
        auto s = position.find(e.source);
        auto t = position.find(e.target);
        if (s == position.end() || t == position.end() || s->second == t->second) continue;
        // Both positions are below n, so each pair gets its own key: with n = 4, the link from 1
        // to 2 gets 1 * 4 + 2 = 6.
        const std::uint64_t key = static_cast<std::uint64_t>(s->second) * n + t->second;
        if (!links.insert(key).second) continue;
        successors[s->second].push_back(t->second);
        ++incoming[t->second];
        any_link = true;
    }
    if (!any_link) return out;

    // Each round takes the earliest listed node that is ready; a min-heap of ready positions
    // gives exactly that choice without rescanning the list.
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
    for (std::size_t i = 0; i < n; ++i) {
        if (incoming[i] == 0) ready.push(i);
    }
    std::vector<bool> placed(n, false);
    out.clear();
    out.reserve(n);
    while (!ready.empty()) {
        const std::size_t i = ready.top();
        ready.pop();
        placed[i] = true;
        out.push_back(nodes[i]);
        for (std::size_t s : successors[i]) {
            if (--incoming[s] == 0) ready.push(s);
        }
    }
    // Nodes on a cycle, or fed by one, never count down to zero, so they are still unplaced here.
    for (std::size_t i = 0; i < n; ++i) {
        if (!placed[i]) out.push_back(nodes[i]);
    }
    return out;
}

}  // namespace kestrova::agents

namespace kestrova::agents {

bool FlowDefinition::trigger_is_wired() const {
    std::unordered_set<std::string_view> triggers;
    for (const auto& n : nodes) {
        if (is_trigger(n.type)) triggers.insert(n.id);
    }
    if (triggers.empty()) return false;
    return std::any_of(edges.begin(), edges.end(),
                       [&](const FlowEdge& e) { return triggers.contains(e.source); });
}

// With at least one trigger, a depth-first walk limits the result to what triggers reach; without
// one, reachability is not checked at all.
std::vector<const FlowNode*> FlowDefinition::root_nodes() const {
    std::unordered_set<std::string_view> reached;
    bool has_triggers = false;
    std::vector<std::string_view> stack;
    for (const auto& n : nodes) {
        if (is_trigger(n.type) && reached.insert(n.id).second) stack.push_back(n.id);
        has_triggers = has_triggers || is_trigger(n.type);
    }
    if (has_triggers) {
        std::unordered_map<std::string_view, std::vector<std::string_view>> targets;
        // Handled edges count here too, unlike in order_by_wiring, so a node wired only through
        // "child-0" is still reached.
        for (const auto& e : edges) targets[e.source].push_back(e.target);
        while (!stack.empty()) {
            const std::string_view id = stack.back();
            stack.pop_back();
            auto it = targets.find(id);
            if (it == targets.end()) continue;
            for (std::string_view t : it->second) {
                // Pushing an id only on its first insertion keeps cycles from looping forever.
                if (reached.insert(t).second) stack.push_back(t);
            }
        }
    }

    const auto index = index_by_id(nodes);
    std::vector<const FlowNode*> kept;
    for (const auto& n : nodes) {
        if (n.data.parent_pipeline) continue;
        if (has_triggers && !reached.contains(n.id)) continue;
        if (n.parent_id) {
            auto it = index.find(*n.parent_id);
            // A node with a parent id stays only if that parent exists and is a container.
            if (it == index.end() || !is_container(it->second->type)) continue;
        }
        kept.push_back(&n);
    }
    return order_by_wiring(kept, edges);
}

// The index is a temporary, but the returned pointers refer to this document's nodes and outlive
// it.
std::vector<const FlowNode*> FlowDefinition::chain_children(std::string_view id) const {
    return GraphIndex(*this).chain_children(id);
}

std::vector<const FlowNode*> FlowDefinition::children_via_edges(std::string_view id) const {
    return GraphIndex(*this).children_via_edges(id);
}

}  // namespace kestrova::agents
