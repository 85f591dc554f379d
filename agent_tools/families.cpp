/*
 * Fills a registry with the tool families a caller selects and wraps it, with the context, in an
 * executor. Registration tests the families for membership in a fixed sequence, so the set decides
 * which tools exist and the code decides their order. Building an executor starts from an empty
 * registry, fills it, then moves it in.
 */
#include "agent_tools/families.h"

#include "agent_tools/libraries/channels/channels.h"
#include "agent_tools/libraries/codebase/codebase.h"
#include "agent_tools/libraries/diagnostics/check.h"
#include "agent_tools/libraries/filesystem/filesystem.h"
#include "agent_tools/libraries/git/git_read.h"
#include "agent_tools/libraries/memory/memory.h"
#include "agent_tools/libraries/shell/run_command.h"
#include "agent_tools/libraries/whiteboard.h"

namespace kestrova::tools {

// Nothing is cleared first, and an empty set leaves the registry as it was. With {Git, Files} the
// file tools still go in before the git tool.
void register_workspace_tools(ToolRegistry& registry, const StoreHandle& store,
                              FamilySet families) {
    if (families.contains(Family::Files)) files::register_filesystem_tools(registry, store);
    if (families.contains(Family::Code)) code::register_codebase_tools(registry, store);
    if (families.contains(Family::Checks))
        registry.register_tool(std::make_shared<diagnostics::CheckErrorsTool>());
    if (families.contains(Family::Commands))
        registry.register_tool(std::make_shared<shell::RunCommandTool>());
    if (families.contains(Family::Git))
        registry.register_tool(std::make_shared<git::GitReadTool>());
    if (families.contains(Family::Memory)) memory::register_memory_tools(registry);
    if (families.contains(Family::Whiteboard))
        registry.register_tool(std::make_shared<WriteWhiteboardTool>());
    if (families.contains(Family::Channels)) channels::register_channel_tools(registry);
}

ToolExecutor workspace_executor(ExecutionContext context, const StoreHandle& store,
                                FamilySet families) {
    ToolRegistry registry;
    register_workspace_tools(registry, store, families);
    return ToolExecutor(std::move(context), std::move(registry));
}

}  // namespace kestrova::tools
