#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "agent_tools/registry/tool_trait.h"

namespace kestrova_agent_tools::libraries::filesystem::copy_path {

using registry::tool_trait::ExecutionContext;
using registry::tool_trait::Json;
using registry::tool_trait::Tool;
using registry::tool_trait::ToolMetadata;
using registry::tool_trait::ToolResult;

// Copies a file, a link (as a link with the same text) or a directory tree.
// A directory's entries are listed before its copy is made, so a copy placed
// inside its own source is never walked. The first failure ends the copy.
// Both are entries of folder handles; `to` must not exist yet.
std::error_code copy_recursive_at(int from_dir, const std::string& from, int to_dir,
                                  const std::string& to);

class CopyPathTool final : public Tool {
  public:
    ToolMetadata metadata() const override;
    ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;
};

}  // namespace kestrova_agent_tools::libraries::filesystem::copy_path
