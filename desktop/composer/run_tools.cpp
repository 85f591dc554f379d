/*
 * Looks through a flow definition for agents that list tools and builds the workspace tools only
 * when it finds one.
 */
#include "desktop/composer/run_tools.h"

#include "desktop/composer/workspace_tools.h"

namespace kestrova::desktop {

std::expected<sdk::ToolsManager, std::string> build_run_tools(
    const agents::FlowDefinition& definition, const std::optional<std::string>& workspace_root) {
    bool needs_tools = false;
    for (const auto& node : definition.nodes) {
        // Whatever the node's kind: settings that list tools ask for them.
        if (node.data.agent_config && !node.data.agent_config->tools.empty()) {
            needs_tools = true;
            break;
        }
    }
    if (!needs_tools) return sdk::ToolsManager();
    // An empty path counts as no project too. This check comes after the early return, so a flow
    // without tools can run with no project open.
    if (!workspace_root || workspace_root->empty()) {
        return std::unexpected(std::string(
            "this flow's agents declare tools but no project is open \xE2\x80\x94 open the project "
            "the tools should run in, then run again"));
    }
    return build_workspace_tools(*workspace_root);
}

}  // namespace kestrova::desktop
