#include "agent_tools/libraries/filesystem/filesystem.h"

#include "agent_tools/libraries/filesystem/tools.h"

namespace kestrova_agent_tools::libraries::filesystem {

void register_filesystem_tools(registry::catalog::ToolRegistry& registry,
                               const executor::StoreHandle& store) {
    registry.register_tool(std::make_shared<ReadFileTool>());
    registry.register_tool(std::make_shared<ReadFilesTool>());
    registry.register_tool(std::make_shared<CreateFileTool>(store));
    registry.register_tool(std::make_shared<CreateFilesTool>(store));
    registry.register_tool(std::make_shared<EditFileTool>(store));
    registry.register_tool(std::make_shared<SearchFilesTool>());
    registry.register_tool(std::make_shared<ListDirTool>());
    registry.register_tool(std::make_shared<DeleteTool>(store));
    registry.register_tool(std::make_shared<CreateDirsTool>(store));
    registry.register_tool(std::make_shared<MovePathTool>(store));
    registry.register_tool(std::make_shared<CopyPathTool>());
}

}  // namespace kestrova_agent_tools::libraries::filesystem
