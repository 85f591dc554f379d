#pragma once

#include "agent_tools/executor/store_handle.h"
#include "agent_tools/registry/tool_trait.h"

namespace kestrova_agent_tools::libraries::filesystem::delete_ {

using executor::StoreHandle;
using registry::tool_trait::ExecutionContext;
using registry::tool_trait::Json;
using registry::tool_trait::Tool;
using registry::tool_trait::ToolMetadata;
using registry::tool_trait::ToolResult;

// The text recorded for the workspace root given as a path to remove or move.
inline constexpr const char* kRootRefusal = "Invalid argument: Path is the workspace root";

class DeleteTool final : public Tool {
  public:
    explicit DeleteTool(StoreHandle store) : store_(std::move(store)) {}
    ToolMetadata metadata() const override;
    [[nodiscard]] ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;

  private:
    StoreHandle store_;
};

}  // namespace kestrova_agent_tools::libraries::filesystem::delete_
