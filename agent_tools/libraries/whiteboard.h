#pragma once

// write_whiteboard: a signed note on the project's crew whiteboard at the cloud, read by the
// other agents and people of the project. Notes are only added, never edited.

#include "agent_tools/registry/tool_trait.h"

namespace kestrova_agent_tools::libraries::whiteboard {

class WriteWhiteboardTool final : public registry::tool_trait::Tool {
  public:
    registry::tool_trait::ToolMetadata metadata() const override;
    [[nodiscard]] registry::tool_trait::ToolResult<registry::tool_trait::Json> execute(
        registry::tool_trait::Json params,
        const registry::tool_trait::ExecutionContext& ctx) const override;
};

}  // namespace kestrova_agent_tools::libraries::whiteboard
