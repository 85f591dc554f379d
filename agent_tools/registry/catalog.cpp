#include "agent_tools/registry/catalog.h"

#include <exception>
#include <new>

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
    // Whatever a tool's body throws, an allocation it could not make included, ends this call
    // with an error of its own: the program and every other call go on. What the failed
    // allocation would have held is released by the time the error is made.
    try {
        KESTROVA_TRY(tool->validate(params));
        return tool->execute(std::move(params), ctx);
    } catch (const std::bad_alloc&) {
        return std::unexpected(ToolError::Internal(std::string(name) + " ran out of memory"));
    } catch (const std::exception& e) {
        return std::unexpected(ToolError::Internal(std::string(name) + " failed: " + e.what()));
    } catch (...) {
        return std::unexpected(ToolError::Internal(std::string(name) + " failed unexpectedly"));
    }
}

}  // namespace kestrova::tools
