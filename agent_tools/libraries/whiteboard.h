#pragma once

// write_whiteboard: a signed note on the project's crew whiteboard at the cloud, read by the
// other agents and people of the project. Notes are only added, never edited.

#include "agent_tools/registry/tool_trait.h"

namespace kestrova::tools {

class WriteWhiteboardTool final : public Tool {
  public:
    ToolMetadata metadata() const override;
    [[nodiscard]] ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;
};

}  // namespace kestrova::tools
