#include "agent_tools/libraries/filesystem/filesystem.h"

#include "agent_tools/libraries/filesystem/copy_path.h"
#include "agent_tools/libraries/filesystem/create_dirs.h"
#include "agent_tools/libraries/filesystem/delete.h"
#include "agent_tools/libraries/filesystem/list_dir.h"
#include "agent_tools/libraries/filesystem/move_path.h"
#include "agent_tools/libraries/filesystem/read.h"
#include "agent_tools/libraries/filesystem/search.h"
#include "agent_tools/libraries/filesystem/write.h"

namespace kestrova_agent_tools::libraries::filesystem {

void register_filesystem_tools(registry::catalog::ToolRegistry& registry,
                               const executor::StoreHandle& store) {
    registry.register_tool(std::make_shared<read::ReadFileTool>());
    registry.register_tool(std::make_shared<read::ReadFilesTool>());
    registry.register_tool(std::make_shared<write::CreateFileTool>(store));
    registry.register_tool(std::make_shared<write::CreateFilesTool>(store));
    registry.register_tool(std::make_shared<write::EditFileTool>(store));
    registry.register_tool(std::make_shared<search::SearchFilesTool>());
    registry.register_tool(std::make_shared<list_dir::ListDirTool>());
    registry.register_tool(std::make_shared<delete_::DeleteTool>(store));
    registry.register_tool(std::make_shared<create_dirs::CreateDirsTool>(store));
    registry.register_tool(std::make_shared<move_path::MovePathTool>(store));
    registry.register_tool(std::make_shared<copy_path::CopyPathTool>());
}

}  // namespace kestrova_agent_tools::libraries::filesystem
