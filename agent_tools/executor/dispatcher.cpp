#include "agent_tools/executor/dispatcher.h"

namespace kestrova_agent_tools::executor::dispatcher {

ToolExecutor::ToolExecutor(ExecutionContext ctx, ToolRegistry tools)
    : context(std::move(ctx)), registry(std::move(tools)) {}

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
