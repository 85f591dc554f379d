#include "agent_tools/libraries/codebase/codebase.h"

#include "agent_tools/libraries/codebase/grep.h"
#include "agent_tools/libraries/codebase/references.h"
#include "agent_tools/libraries/codebase/search.h"
#include "agent_tools/libraries/codebase/symbols.h"

namespace kestrova_agent_tools::libraries::codebase {

void register_codebase_tools(registry::catalog::ToolRegistry& registry,
                             const executor::StoreHandle& store) {
    registry.register_tool(std::make_shared<symbols::SymbolsTool>(store));
    registry.register_tool(std::make_shared<references::ReferencesTool>(store));
    registry.register_tool(std::make_shared<search::CodeSearchTool>(store));
    registry.register_tool(std::make_shared<grep::CodeGrepTool>(store));
}

}  // namespace kestrova_agent_tools::libraries::codebase
