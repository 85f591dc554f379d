#pragma once

#include <string_view>

#include "agent_tools/executor/context.h"
#include "agent_tools/registry/catalog.h"

namespace kestrova::tools {

// One context and a registry of tools, run by name. Shared read-only by many threads once
// built. agent_tools/families builds one from the workspace families a caller asks for.
class ToolExecutor {
  public:
    ToolExecutor(ExecutionContext context, ToolRegistry registry);

    ExecutionContext context;
    ToolRegistry registry;

    [[nodiscard]] ToolResult<Json> execute(std::string_view name, Json params) const;
};

}  // namespace kestrova::tools
