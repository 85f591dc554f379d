/*
 * Answers graph questions about one flow document and prepares the payloads its run starts with.
 * The trigger id is settled at construction, while child lookups share an index built on first
 * use.
 */
#include "agents/flows/runner/context_resolver.h"

namespace kestrova::agents {

ContextResolver::ContextResolver(const FlowDefinition& definition) : definition_(definition) {
    for (const auto& node : definition_.nodes) {
        if (is_trigger(node.type)) {
            trigger_id_ = node.id;
            break;
        }
    }
}

std::vector<const FlowNode*> ContextResolver::root_nodes() const {
    return definition_.root_nodes();
}

const GraphIndex& ContextResolver::index() const {
    // Concurrent first callers wait for one index. If building it throws, the flag stays unset and
    // the next call tries again.
    std::call_once(index_once_, [this] { index_ = std::make_unique<GraphIndex>(definition_); });
    return *index_;
}

std::vector<const FlowNode*> ContextResolver::resolve_chain_children(const FlowNode& node) const {
    auto chain = index().chain_children(node.id);
    if (!chain.empty()) return chain;
    return resolve_children(node);
}

// The first source with a result wins and the two are not merged: one numbered edge hides the
// nodes attached by parent.
std::vector<const FlowNode*> ContextResolver::resolve_children(const FlowNode& node) const {
    auto numbered = index().children_via_edges(node.id);
    if (!numbered.empty()) return numbered;
    return index().parented_by(node.id);
}

std::map<std::string, AgentPayload> ContextResolver::build_initial_payloads(
    const AgentInput& input) const {
    std::map<std::string, AgentPayload> out;
    AgentPayload base{input.text, {}, input.images};
    if (!input.images.empty()) out.insert_or_assign("_input", base);
    // Later entries replace earlier ones under the same key, so an image input with the trigger's
    // id takes over this entry.
    if (trigger_id_) out.insert_or_assign(*trigger_id_, base);
    for (const auto& node : definition_.nodes) {
        if (node.type != FlowNodeType::ImageInput) continue;
        auto images = node.data.declared_images();
        if (images.empty()) continue;
        out.insert_or_assign(node.id, AgentPayload{"", {}, std::move(images)});
    }
    return out;
}

}  // namespace kestrova::agents
