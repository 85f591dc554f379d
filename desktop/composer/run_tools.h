#pragma once

#include <expected>
#include <optional>
#include <string>

#include "agents/flows/types/definition.h"
#include "sdk/tools_manager/tools_manager.h"

namespace kestrova::desktop {

// The agent tools of one in-process run: none when no node's agent settings list a tool (the
// folder is not even looked at), else every tool of a workspace executor over the open project.
[[nodiscard]] std::expected<sdk::ToolsManager, std::string> build_run_tools(
    const agents::FlowDefinition& definition, const std::optional<std::string>& workspace_root);

}  // namespace kestrova::desktop
