#pragma once

#include "agent_tools/executor/store_handle.h"
#include "agent_tools/registry/catalog.h"

namespace kestrova::tools::code {

// symbols, references, code_search, code_grep, in that order, each holding its
// own share of the store handle.
void register_codebase_tools(ToolRegistry& registry, const StoreHandle& store);

}  // namespace kestrova::tools::code
