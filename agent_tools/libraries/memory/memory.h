#pragma once

// The memory tools: carve_memory and recall_memory over the agent's long-term memory at the
// cloud, and the standing-order tools (pin.h). All of the category "memory".

#include "agent_tools/registry/catalog.h"
#include "agent_tools/registry/tool_trait.h"

namespace kestrova_agent_tools::libraries::memory {

// Registers recall_memory, carve_memory, pin_standing_order and unpin_standing_order, in that
// order.
void register_memory_tools(registry::catalog::ToolRegistry& registry);

namespace carve {

class CarveMemoryTool final : public registry::tool_trait::Tool {
  public:
    registry::tool_trait::ToolMetadata metadata() const override;
    registry::tool_trait::ToolResult<registry::tool_trait::Json> execute(
        registry::tool_trait::Json params,
        const registry::tool_trait::ExecutionContext& ctx) const override;
};

}  // namespace carve

namespace recall {

class RecallMemoryTool final : public registry::tool_trait::Tool {
  public:
    registry::tool_trait::ToolMetadata metadata() const override;
    registry::tool_trait::ToolResult<registry::tool_trait::Json> execute(
        registry::tool_trait::Json params,
        const registry::tool_trait::ExecutionContext& ctx) const override;
};

}  // namespace recall

}  // namespace kestrova_agent_tools::libraries::memory
