/*
 * Declares a search tool that derives from Tool directly: metadata() describes the call, and
 * execute() itself receives the raw JSON parameters, by value, along with the execution context.
 */
#pragma once

#include "agent_tools/registry/tool_trait.h"

namespace kestrova_agent_tools::libraries::filesystem::search {

using registry::tool_trait::ExecutionContext;
using registry::tool_trait::Json;
using registry::tool_trait::Tool;
using registry::tool_trait::ToolMetadata;
using registry::tool_trait::ToolResult;

// Which entries a search lists.
enum class FileTypeFilter { Files, Dirs, Both };

class SearchFilesTool final : public Tool {
  public:
    ToolMetadata metadata() const override;
    [[nodiscard]] ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;
};

}  // namespace kestrova_agent_tools::libraries::filesystem::search
