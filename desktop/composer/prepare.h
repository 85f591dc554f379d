#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/flows/types/definition.h"
#include "desktop/composer/binding.h"
#include "llm_core/manager.h"

namespace kestrova::desktop {

// Turns the stable tool ids in every node's data.agentConfig.tools into tool names (texts and
// the "id" of object entries); names and unknown texts stay.
void resolve_tool_identities(nlohmann::json& document);

struct PreparedRun {
    agents::FlowDefinition definition;
    // One OpenAI-compatible provider per distinct model pick, registered under the pick.
    llm::LlmProviderManager providers;
};

struct PreparedRelayRun {
    agents::FlowDefinition definition;
    // One binding per distinct model pick.
    std::map<std::string, DoorBinding, std::less<>> bindings;
};

// Binds every agent node's pick once, points its settings at the pick (provider) and the bound
// model id, and reads the typed flow. The error is the text the page shows.
[[nodiscard]] std::expected<PreparedRun, std::string> prepare_run(
    nlohmann::json document, const BridgedBindings& bridged, const std::filesystem::path& home);

// The same for a run whose turns go to the relay: the bindings are collected instead of
// registered, and the settings' model is set to the pick too.
[[nodiscard]] std::expected<PreparedRelayRun, std::string> prepare_relay_run(
    nlohmann::json document, const BridgedBindings& bridged, const std::filesystem::path& home);

}  // namespace kestrova::desktop
