#pragma once

#include "agent_tools/executor/store_handle.h"
#include "agent_tools/registry/catalog.h"

namespace kestrova::tools::files {

// read_file, read_files, create_file, create_files, edit_file, search_files,
// list_dir, delete, create_dirs, move_path, copy_path, in that order.
void register_filesystem_tools(ToolRegistry& registry, const StoreHandle& store);

}  // namespace kestrova::tools::files
