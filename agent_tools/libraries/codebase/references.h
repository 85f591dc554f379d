#pragma once

#include "agent_tools/executor/store_handle.h"
#include "agent_tools/libraries/codebase/index_access.h"
#include "agent_tools/registry/tool_trait.h"

namespace kestrova::tools::code {

class ReferencesTool final : public Tool {
  public:
    // Tools of one executor share `kept`; a tool made alone keeps its own.
    explicit ReferencesTool(StoreHandle store, KeptIndexHandle kept = std::make_shared<KeptIndex>())
        : store_(std::move(store)), kept_(std::move(kept)) {}
    ToolMetadata metadata() const override;
    [[nodiscard]] ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;

  private:
    StoreHandle store_;
    KeptIndexHandle kept_;
};

}  // namespace kestrova::tools::code
