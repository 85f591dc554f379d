/*
 * Declares the full-text search tool: metadata describes its parameters, and execute, which is
 * const, takes them with the call's context and returns Json or an error, working on the store
 * handle given at construction.
 */
#pragma once

#include "agent_tools/executor/store_handle.h"
#include "agent_tools/registry/tool_trait.h"

namespace kestrova_agent_tools::libraries::codebase::search {

using registry::tool_trait::ExecutionContext;
using registry::tool_trait::Json;
using registry::tool_trait::Tool;
using registry::tool_trait::ToolMetadata;
using registry::tool_trait::ToolResult;

class CodeSearchTool final : public Tool {
  public:
    explicit CodeSearchTool(executor::StoreHandle store) : store_(std::move(store)) {}
    ToolMetadata metadata() const override;
    ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;

  private:
    executor::StoreHandle store_;
};

}  // namespace kestrova_agent_tools::libraries::codebase::search
