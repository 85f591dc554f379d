#pragma once

#include <chrono>

#include "agent_tools/executor/store_handle.h"
#include "agent_tools/libraries/codebase/index_access.h"
#include "agent_tools/registry/tool_trait.h"

namespace kestrova::tools::code {

// How long one call may search; it then answers with what it found, marked truncated, its note
// saying that the search stopped there.
inline constexpr std::chrono::milliseconds kCallDeadline{30'000};

class CodeGrepTool final : public Tool {
  public:
    // `deadline` other than the default serves tests.
    explicit CodeGrepTool(StoreHandle store, KeptIndexHandle kept = std::make_shared<KeptIndex>(),
                          std::chrono::milliseconds deadline = kCallDeadline)
        : store_(std::move(store)), kept_(std::move(kept)), deadline_(deadline) {}
    ToolMetadata metadata() const override;
    [[nodiscard]] ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;

  private:
    StoreHandle store_;
    KeptIndexHandle kept_;
    std::chrono::milliseconds deadline_;
};

}  // namespace kestrova::tools::code
