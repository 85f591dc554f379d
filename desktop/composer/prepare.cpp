/*
 * Rewrites a raw flow document, first tool ids to names, then each agent node's model settings,
 * and only then parses it into a typed flow. Both entry points share one walk over the nodes and
 * differ in the callback they give it: the in-process one registers a provider per distinct pick,
 * the relay one keeps the bindings for its caller. The walk stops at the first failure, so nothing
 * half prepared is returned.
 */
#include "desktop/composer/prepare.h"

#include <optional>

#include "agent_tools/registry/tool_ids.h"
#include "platform/result.h"
#include "sdk/llm_providers/llm_providers.h"

namespace kestrova::desktop {
namespace {

using nlohmann::json;

// What one agent node is bound to: given the pick, gives its model id or the failure text.
template <class Bind>
[[nodiscard]] std::expected<void, std::string> prepare_nodes(json& document, bool set_model,
                                                             Bind&& bind) {
    auto nodes = document.find("nodes");
    if (!document.is_object() || nodes == document.end() || !nodes->is_array()) {
        return std::unexpected(std::string("flow has no nodes array"));
    }
    for (auto& node : *nodes) {
        auto type = node.is_object() ? node.find("type") : node.end();
        // Only agent nodes need a model; a feedback_loop node with an unresolvable pick passes
        // through this walk untouched.
        if (!node.is_object() || type == node.end() || !type->is_string() || *type != "agent") {
            continue;
        }
        auto pick = node_model_pick(node);
        if (!pick) return std::unexpected(std::string("an agent node has no model selected"));
        // Binding comes before the data checks, so a pick that cannot be bound is reported ahead
        // of a misshapen agentConfig.
        auto model_id = bind(node, *pick);
        KESTROVA_FORWARD_ERROR(model_id);

        auto data = node.find("data");
        if (data == node.end() || !data->is_object()) {
            return std::unexpected(std::string("agent node has no data object"));
        }
        auto config = data->find("agentConfig");
        // A node that keeps its pick outside agentConfig may have none yet: data {"model": "p:m1"}
        // gains agentConfig {"provider": "p:m1", "modelId": "m1"}, plus "model" when set_model is
        // on.
        if (config == data->end()) config = data->emplace("agentConfig", json::object()).first;
        if (!config->is_object())
            return std::unexpected(std::string("agentConfig is not an object"));
        if (set_model) (*config)["model"] = *pick;
        (*config)["provider"] = *pick;
        (*config)["modelId"] = std::move(*model_id);
    }
    return {};
}

[[nodiscard]] std::expected<agents::FlowDefinition, std::string> read_definition(
    const json& document) {
    // Runs after the rewriting, so the reader sees tool names and bound models, and a wrongly
    // typed setting surfaces only once every pick has bound.
    auto definition = agents::FlowDefinition::from_json(document);
    if (!definition) return std::unexpected("flow definition is invalid: " + definition.error());
    return std::move(*definition);
}

}  // namespace

void resolve_tool_identities(nlohmann::json& document) {
    if (!document.is_object()) return;
    auto nodes = document.find("nodes");
    if (nodes == document.end() || !nodes->is_array()) return;
    // Nodes of every type are visited, and a shape that does not fit is skipped without an error,
    // since judging the document is left to later steps.
    for (auto& node : *nodes) {
        if (!node.is_object()) continue;
        auto data = node.find("data");
        if (data == node.end() || !data->is_object()) continue;
        auto config = data->find("agentConfig");
        if (config == data->end() || !config->is_object()) continue;
        auto tools = config->find("tools");
        if (tools == config->end() || !tools->is_array()) continue;
        for (auto& entry : *tools) {
            // Points into the document, so the single write below serves both a bare text entry
            // and the id of an object entry, whose other keys survive.
            json* id = nullptr;
            if (entry.is_string()) {
                id = &entry;
            } else if (entry.is_object()) {
                auto it = entry.find("id");
                if (it != entry.end() && it->is_string()) id = &*it;
            }
            if (id == nullptr) continue;
            if (auto name = tools::name_for_id(id->get_ref<const std::string&>())) {
                *id = std::string(*name);
            }
        }
    }
}

std::expected<PreparedRun, std::string> prepare_run(nlohmann::json document,
                                                    const BridgedBindings& bridged,
                                                    const std::filesystem::path& home) {
    resolve_tool_identities(document);
    llm::LlmProviderManager providers;
    std::map<std::string, std::string, std::less<>> seen;
    auto prepared = prepare_nodes(
        document, false,
        [&](const json& node, const std::string& pick) -> std::expected<std::string, std::string> {
            // A repeated pick reuses the stored model id, so its provider is registered just once:
            // picks p:m1, p:m1, q:m1 give two providers.
            if (auto it = seen.find(pick); it != seen.end()) return it->second;
            auto binding = pick_binding(node, pick, bridged, home);
            KESTROVA_FORWARD_ERROR(binding);
            sdk::register_provider(providers,
                                   {pick, binding->base_url, binding->api_key, binding->model_id});
            seen.emplace(pick, binding->model_id);
            return binding->model_id;
        });
    KESTROVA_FORWARD_ERROR(prepared);
    auto definition = read_definition(document);
    KESTROVA_FORWARD_ERROR(definition);
    return PreparedRun{std::move(*definition), std::move(providers)};
}

std::expected<PreparedRelayRun, std::string> prepare_relay_run(nlohmann::json document,
                                                               const BridgedBindings& bridged,
                                                               const std::filesystem::path& home) {
    resolve_tool_identities(document);
    std::map<std::string, DoorBinding, std::less<>> bindings;
    auto prepared = prepare_nodes(
        document, true,
        [&](const json& node, const std::string& pick) -> std::expected<std::string, std::string> {
            auto it = bindings.find(pick);
            if (it == bindings.end()) {
                auto binding = pick_binding(node, pick, bridged, home);
                KESTROVA_FORWARD_ERROR(binding);
                // The map keeps the whole binding for the relay run; the walk gets a copy of the
                // model id, so moving from that copy leaves the entry intact.
                it = bindings.emplace(pick, std::move(*binding)).first;
            }
            return it->second.model_id;
        });
    KESTROVA_FORWARD_ERROR(prepared);
    auto definition = read_definition(document);
    KESTROVA_FORWARD_ERROR(definition);
    return PreparedRelayRun{std::move(*definition), std::move(bindings)};
}

}  // namespace kestrova::desktop
