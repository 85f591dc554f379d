/*
 * Fills a tool registry with the file tools, one shared instance each, handing the caller's store
 * handle to the constructors that take one.
 */
#include "agent_tools/libraries/filesystem/filesystem.h"

#include "agent_tools/libraries/filesystem/tools.h"

namespace kestrova::tools::files {

void register_filesystem_tools(ToolRegistry& registry, const StoreHandle& store) {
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
    // Built without the store, like the read, search and list tools. The header lists the tools in
    // this order, so a new one goes into both places.
    registry.register_tool(std::make_shared<CopyPathTool>());
}

}  // namespace kestrova::tools::files
