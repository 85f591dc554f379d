#include "agent_tools/registry/catalog.h"
#include "platform/result.h"

namespace kestrova::tools {

void ToolRegistry::register_tool(std::shared_ptr<Tool> tool) {
    std::string name = tool->metadata().name;
    if (!tools_.contains(name)) order_.push_back(name);
    tools_.insert_or_assign(std::move(name), std::move(tool));
}

std::vector<ToolMetadata> ToolRegistry::list() const {
    std::vector<ToolMetadata> out;
    out.reserve(tools_.size());
    for (const auto& name : order_) out.push_back(tools_.at(name)->metadata());
    return out;
}

ToolResult<Json> ToolRegistry::execute(std::string_view name, Json params,
                                       const ExecutionContext& ctx) const {
    auto it = tools_.find(std::string(name));
    if (it == tools_.end()) {
        return std::unexpected(ToolError::NotFound("Tool not found: " + std::string(name)));
    }
    // Hold our own reference for the call, whatever happens to the map.
    std::shared_ptr<Tool> tool = it->second;
    KESTROVA_TRY(tool->validate(params));
    return tool->execute(std::move(params), ctx);
}

}  // namespace kestrova::tools
