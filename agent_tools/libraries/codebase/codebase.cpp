#include "agent_tools/libraries/codebase/codebase.h"

#include "agent_tools/libraries/codebase/grep.h"
#include "agent_tools/libraries/codebase/references.h"
#include "agent_tools/libraries/codebase/search.h"
#include "agent_tools/libraries/codebase/symbols.h"

namespace kestrova_agent_tools::libraries::codebase {

void register_codebase_tools(registry::catalog::ToolRegistry& registry,
                             const executor::StoreHandle& store) {
    // One kept connection set for the executor's life, shared by its four tools.
    auto kept = std::make_shared<index_access::KeptIndex>();
    registry.register_tool(std::make_shared<symbols::SymbolsTool>(store, kept));
    registry.register_tool(std::make_shared<references::ReferencesTool>(store, kept));
    registry.register_tool(std::make_shared<search::CodeSearchTool>(store, kept));
    registry.register_tool(std::make_shared<grep::CodeGrepTool>(store, kept));
}

}  // namespace kestrova_agent_tools::libraries::codebase
