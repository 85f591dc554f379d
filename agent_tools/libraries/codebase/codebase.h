#pragma once

#include "agent_tools/executor/store_handle.h"
#include "agent_tools/registry/catalog.h"

namespace kestrova_agent_tools::libraries::codebase {

// symbols, references, code_search, code_grep, in that order, each holding its
// own share of the store handle.
void register_codebase_tools(registry::catalog::ToolRegistry& registry,
                             const executor::StoreHandle& store);

}  // namespace kestrova_agent_tools::libraries::codebase
