/*
 * Forwards a named run to the registry, moving the parameters in and passing the stored context
 * along.
 */
#include "agent_tools/executor/dispatcher.h"

namespace kestrova::tools {

ToolExecutor::ToolExecutor(ExecutionContext ctx, ToolRegistry tools)
    : context(std::move(ctx)), registry(std::move(tools)) {}

ToolResult<Json> ToolExecutor::execute(std::string_view name, Json params) const {
    return registry.execute(name, std::move(params), context);
}

}  // namespace kestrova::tools
