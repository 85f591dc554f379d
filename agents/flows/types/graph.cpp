#include "agents/flows/types/graph.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace kestrova_agents::flows::types {
namespace {

// First node in document order for each id.
std::unordered_map<std::string_view, const node::FlowNode*> index_by_id(
    const std::vector<node::FlowNode>& nodes) {
    std::unordered_map<std::string_view, const node::FlowNode*> index;
    index.reserve(nodes.size());
    for (const auto& n : nodes) index.emplace(n.id, &n);
    return index;
}

}  // namespace
}  // namespace kestrova_agents::flows::types

namespace kestrova_agents::flows::types::graph {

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
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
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
    for (std::size_t i = 0; i < n; ++i) {
        if (!placed[i]) out.push_back(nodes[i]);
    }
    return out;
}

}  // namespace kestrova_agents::flows::types::graph

namespace kestrova_agents::flows::types::definition {

using graph::child_handle_number;
using node::FlowNodeType;
using node::is_container;
using node::is_trigger;

bool FlowDefinition::trigger_is_wired() const {
    std::unordered_set<std::string_view> triggers;
    for (const auto& n : nodes) {
        if (is_trigger(n.type)) triggers.insert(n.id);
    }
    if (triggers.empty()) return false;
    return std::any_of(edges.begin(), edges.end(),
                       [&](const FlowEdge& e) { return triggers.contains(e.source); });
}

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
        for (const auto& e : edges) targets[e.source].push_back(e.target);
        while (!stack.empty()) {
            const std::string_view id = stack.back();
            stack.pop_back();
            auto it = targets.find(id);
            if (it == targets.end()) continue;
            for (std::string_view t : it->second) {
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
            if (it == index.end() || !is_container(it->second->type)) continue;
        }
        kept.push_back(&n);
    }
    return graph::order_by_wiring(kept, edges);
}

std::vector<const FlowNode*> FlowDefinition::chain_children(std::string_view id) const {
    std::vector<const FlowNode*> chain;
    if (!nodes.empty() && !edges.empty()) {
        const auto index = index_by_id(nodes);
        // The plain edges leaving each id, in document order.
        std::unordered_map<std::string_view, std::vector<const FlowEdge*>> plain;
        for (const auto& e : edges) {
            if (!e.source_handle) plain[e.source].push_back(&e);
        }
        auto next_agent = [&](std::string_view from) -> const FlowNode* {
            auto it = plain.find(from);
            if (it == plain.end()) return nullptr;
            for (const FlowEdge* e : it->second) {
                auto t = index.find(e->target);
                if (t != index.end() && t->second->type == FlowNodeType::Agent) return t->second;
            }
            return nullptr;
        };
        if (const FlowNode* head = next_agent(id)) {
            chain.push_back(head);
            std::unordered_set<std::string_view> in_chain{head->id};
            while (const FlowNode* next = next_agent(chain.back()->id)) {
                if (!in_chain.insert(next->id).second) break;
                chain.push_back(next);
            }
            return chain;
        }
    }
    for (const auto& n : nodes) {
        if (n.data.parent_pipeline && *n.data.parent_pipeline == id) chain.push_back(&n);
    }
    return chain;
}

std::vector<const FlowNode*> FlowDefinition::children_via_edges(std::string_view id) const {
    std::vector<std::pair<std::uint64_t, const FlowEdge*>> numbered;
    for (const auto& e : edges) {
        if (e.source != id || !e.source_handle) continue;
        if (auto number = child_handle_number(*e.source_handle)) numbered.emplace_back(*number, &e);
    }
    std::stable_sort(numbered.begin(), numbered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const FlowNode*> out;
    if (numbered.empty()) return out;
    const auto index = index_by_id(nodes);
    for (const auto& [number, e] : numbered) {
        auto it = index.find(e->target);
        if (it != index.end()) out.push_back(it->second);
    }
    return out;
}

}  // namespace kestrova_agents::flows::types::definition
