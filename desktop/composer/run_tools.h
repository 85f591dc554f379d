#pragma once

#include <expected>
#include <optional>
#include <string>

#include "agents/flows/types/definition.h"
#include "sdk/tools_manager/tools_manager.h"

namespace kestrova_desktop_lib::composer {

// The agent tools of one in-process run: none when no node's agent settings list a tool (the
// folder is not even looked at), else every tool of a workspace executor over the open project.
[[nodiscard]] std::expected<kestrova_sdk::modules::tools_manager::ToolsManager, std::string>
build_run_tools(const kestrova_agents::flows::types::definition::FlowDefinition& definition,
                const std::optional<std::string>& workspace_root);

}  // namespace kestrova_desktop_lib::composer
