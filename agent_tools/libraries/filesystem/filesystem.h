#pragma once

#include "agent_tools/executor/store_handle.h"
#include "agent_tools/registry/catalog.h"

namespace kestrova_agent_tools::libraries::filesystem {

// read_file, read_files, create_file, create_files, edit_file, search_files,
// list_dir, delete, create_dirs, move_path, copy_path, in that order.
void register_filesystem_tools(registry::catalog::ToolRegistry& registry,
                               const executor::StoreHandle& store);

}  // namespace kestrova_agent_tools::libraries::filesystem
