#include "agent_tools/executor/dispatcher.h"

#include "agent_tools/libraries/channels/channels.h"
#include "agent_tools/libraries/codebase/codebase.h"
#include "agent_tools/libraries/diagnostics/check.h"
#include "agent_tools/libraries/filesystem/filesystem.h"
#include "agent_tools/libraries/git/git_read.h"
#include "agent_tools/libraries/memory/memory.h"
#include "agent_tools/libraries/shell/run_command.h"
#include "agent_tools/libraries/whiteboard/whiteboard.h"

namespace kestrova_agent_tools::executor::dispatcher {

ToolExecutor::ToolExecutor(ExecutionContext ctx, const StoreHandle& store)
    : context(std::move(ctx)) {
    // Families register in a fixed order: files, code index, type checks,
    // commands, git, memory, the whiteboard, channels; the task tools join
    // after them.
    libraries::filesystem::register_filesystem_tools(registry, store);
    libraries::codebase::register_codebase_tools(registry, store);
    registry.register_tool(std::make_shared<libraries::diagnostics::check::CheckErrorsTool>());
    registry.register_tool(std::make_shared<libraries::shell::run_command::RunCommandTool>());
    registry.register_tool(std::make_shared<libraries::git::git_read::GitReadTool>());
    libraries::memory::register_memory_tools(registry);
    registry.register_tool(std::make_shared<libraries::whiteboard::WriteWhiteboardTool>());
    libraries::channels::register_channel_tools(registry);
}

ToolExecutor ToolExecutor::without_memory() && {
    registry.remove_category("memory");
    return std::move(*this);
}

ToolExecutor ToolExecutor::without_category(std::string_view category) && {
    registry.remove_category(category);
    return std::move(*this);
}

ToolResult<Json> ToolExecutor::execute(std::string_view name, Json params) const {
    return registry.execute(name, std::move(params), context);
}

}  // namespace kestrova_agent_tools::executor::dispatcher
