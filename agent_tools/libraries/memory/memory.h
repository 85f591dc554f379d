#pragma once

// The memory tools: carve_memory and recall_memory over the agent's long-term memory at the
// cloud, and the standing-order tools (pin.h). All of the category "memory".

#include "agent_tools/registry/catalog.h"
#include "agent_tools/registry/tool_trait.h"

namespace kestrova::tools::memory {

// Registers recall_memory, carve_memory, pin_standing_order and unpin_standing_order, in that
// order.
void register_memory_tools(ToolRegistry& registry);

class CarveMemoryTool final : public Tool {
  public:
    ToolMetadata metadata() const override;
    [[nodiscard]] ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;
};

class RecallMemoryTool final : public Tool {
  public:
    ToolMetadata metadata() const override;
    [[nodiscard]] ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;
};

}  // namespace kestrova::tools::memory
