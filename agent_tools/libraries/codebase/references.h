#pragma once

#include "agent_tools/executor/store_handle.h"
#include "agent_tools/libraries/codebase/index_access.h"
#include "agent_tools/registry/tool_trait.h"

namespace kestrova_agent_tools::libraries::codebase::references {

using registry::tool_trait::ExecutionContext;
using registry::tool_trait::Json;
using registry::tool_trait::Tool;
using registry::tool_trait::ToolMetadata;
using registry::tool_trait::ToolResult;

class ReferencesTool final : public Tool {
  public:
    // Tools of one executor share `kept`; a tool made alone keeps its own.
    explicit ReferencesTool(
        executor::StoreHandle store,
        index_access::KeptIndexHandle kept = std::make_shared<index_access::KeptIndex>())
        : store_(std::move(store)), kept_(std::move(kept)) {}
    ToolMetadata metadata() const override;
    [[nodiscard]] ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;

  private:
    executor::StoreHandle store_;
    index_access::KeptIndexHandle kept_;
};

}  // namespace kestrova_agent_tools::libraries::codebase::references
