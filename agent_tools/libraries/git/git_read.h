#pragma once

// git_read: the repository's history and state through the real git, read-only.

#include "agent_tools/registry/tool_trait.h"

namespace kestrova_agent_tools::libraries::git::git_read {

using registry::tool_trait::ExecutionContext;
using registry::tool_trait::Json;
using registry::tool_trait::Tool;
using registry::tool_trait::ToolMetadata;
using registry::tool_trait::ToolResult;

class GitReadTool final : public Tool {
  public:
    ToolMetadata metadata() const override;
    ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;
};

}  // namespace kestrova_agent_tools::libraries::git::git_read
