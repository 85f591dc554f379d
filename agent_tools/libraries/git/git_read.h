#pragma once

// git_read: the repository's history and state through the real git, read-only.

#include "agent_tools/registry/tool_trait.h"

namespace kestrova::tools::git {

class GitReadTool final : public Tool {
  public:
    ToolMetadata metadata() const override;
    [[nodiscard]] ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;
};

}  // namespace kestrova::tools::git
