#pragma once

// git_read: the repository's history and state through the real git, read-only.

#include "agent_tools/registry/tool_trait.h"

namespace kestrova::tools::git {

class GitReadTool final : public Tool {
  public:
    GitReadTool() = default;
    // For tests: git runs without the kernel's confinement, as where the kernel offers none, so
    // that what the checks alone hold can be shown.
    struct Unconfined {};
    explicit GitReadTool(Unconfined) : confine_(false) {}

    ToolMetadata metadata() const override;
    [[nodiscard]] ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;

  private:
    bool confine_ = true;
};

}  // namespace kestrova::tools::git
