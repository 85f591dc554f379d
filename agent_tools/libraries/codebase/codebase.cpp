#include "agent_tools/libraries/codebase/codebase.h"

#include "agent_tools/libraries/codebase/grep.h"
#include "agent_tools/libraries/codebase/references.h"
#include "agent_tools/libraries/codebase/search.h"
#include "agent_tools/libraries/codebase/symbols.h"

namespace kestrova::tools::code {

void register_codebase_tools(ToolRegistry& registry, const StoreHandle& store) {
    // One kept connection set for the executor's life, shared by its four tools.
    auto kept = std::make_shared<KeptIndex>();
    registry.register_tool(std::make_shared<SymbolsTool>(store, kept));
    registry.register_tool(std::make_shared<ReferencesTool>(store, kept));
    registry.register_tool(std::make_shared<CodeSearchTool>(store, kept));
    registry.register_tool(std::make_shared<CodeGrepTool>(store, kept));
}

}  // namespace kestrova::tools::code
