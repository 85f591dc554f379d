#include "agent_tools/families.h"

#include "agent_tools/libraries/channels/channels.h"
#include "agent_tools/libraries/codebase/codebase.h"
#include "agent_tools/libraries/diagnostics/check.h"
#include "agent_tools/libraries/filesystem/filesystem.h"
#include "agent_tools/libraries/git/git_read.h"
#include "agent_tools/libraries/memory/memory.h"
#include "agent_tools/libraries/shell/run_command.h"
#include "agent_tools/libraries/whiteboard.h"

namespace kestrova_agent_tools::families {

void register_workspace_tools(ToolRegistry& registry, const StoreHandle& store,
                              FamilySet families) {
    if (families.contains(Family::Files))
        libraries::filesystem::register_filesystem_tools(registry, store);
    if (families.contains(Family::Code))
        libraries::codebase::register_codebase_tools(registry, store);
    if (families.contains(Family::Checks))
        registry.register_tool(std::make_shared<libraries::diagnostics::check::CheckErrorsTool>());
    if (families.contains(Family::Commands))
        registry.register_tool(std::make_shared<libraries::shell::run_command::RunCommandTool>());
    if (families.contains(Family::Git))
        registry.register_tool(std::make_shared<libraries::git::git_read::GitReadTool>());
    if (families.contains(Family::Memory)) libraries::memory::register_memory_tools(registry);
    if (families.contains(Family::Whiteboard))
        registry.register_tool(std::make_shared<libraries::whiteboard::WriteWhiteboardTool>());
    if (families.contains(Family::Channels)) libraries::channels::register_channel_tools(registry);
}

ToolExecutor workspace_executor(ExecutionContext context, const StoreHandle& store,
                                FamilySet families) {
    ToolRegistry registry;
    register_workspace_tools(registry, store, families);
    return ToolExecutor(std::move(context), std::move(registry));
}

}  // namespace kestrova_agent_tools::families
