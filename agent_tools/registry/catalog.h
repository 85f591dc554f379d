#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent_tools/registry/tool_trait.h"

namespace kestrova::tools {

// Tools by name. Filled before it is shared; afterwards only read,
// so concurrent list/execute calls need no lock. The list keeps the order in which the names
// were first registered, so that a family's registration order can be seen.
class ToolRegistry {
  public:
    // Keeps the tool under its metadata name; a tool of the same name is replaced.
    void register_tool(std::shared_ptr<Tool> tool);
    std::vector<ToolMetadata> list() const;
    [[nodiscard]] ToolResult<Json> execute(std::string_view name, Json params,
                                           const ExecutionContext& ctx) const;
    size_t size() const { return tools_.size(); }

  private:
    std::unordered_map<std::string, std::shared_ptr<Tool>> tools_;
    std::vector<std::string> order_;  // the names in tools_, first registration first
};

}  // namespace kestrova::tools
