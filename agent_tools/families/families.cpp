/*
 * Registers a fixed set of workspace tools and builds an executor around them. There is no
 * selection: each call adds the file and codebase tools, which receive the store, then the error
 * checker, command runner and git reader. The executor builder fills a fresh registry before
 * moving it in with the context.
 */
#include "agent_tools/families/families.h"

#include "agent_tools/libraries/codebase/codebase.h"
#include "agent_tools/libraries/diagnostics/check.h"
#include "agent_tools/libraries/filesystem/filesystem.h"
#include "agent_tools/libraries/git/git_read.h"
#include "agent_tools/libraries/shell/run_command.h"

namespace kestrova_agent_tools::families {

void register_workspace_tools(ToolRegistry& registry, const StoreHandle& store) {
    libraries::filesystem::register_filesystem_tools(registry, store);
    libraries::codebase::register_codebase_tools(registry, store);
    registry.register_tool(std::make_shared<libraries::diagnostics::check::CheckErrorsTool>());
    registry.register_tool(std::make_shared<libraries::shell::run_command::RunCommandTool>());
    registry.register_tool(std::make_shared<libraries::git::git_read::GitReadTool>());
}

ToolExecutor workspace_executor(ExecutionContext context, const StoreHandle& store) {
    ToolRegistry registry;
    register_workspace_tools(registry, store);
    return ToolExecutor(std::move(context), std::move(registry));
}

}  // namespace kestrova_agent_tools::families
