#pragma once

#include <chrono>

#include "agent_tools/executor/store_handle.h"
#include "agent_tools/libraries/codebase/index_access.h"
#include "agent_tools/registry/tool_trait.h"

namespace kestrova_agent_tools::libraries::codebase::grep {

using registry::tool_trait::ExecutionContext;
using registry::tool_trait::Json;
using registry::tool_trait::Tool;
using registry::tool_trait::ToolMetadata;
using registry::tool_trait::ToolResult;

// How long one call may search; it then answers with what it found, marked truncated.
inline constexpr std::chrono::milliseconds kCallDeadline{30'000};

class CodeGrepTool final : public Tool {
  public:
    // `deadline` other than the default serves tests.
    explicit CodeGrepTool(
        executor::StoreHandle store,
        index_access::KeptIndexHandle kept = std::make_shared<index_access::KeptIndex>(),
        std::chrono::milliseconds deadline = kCallDeadline)
        : store_(std::move(store)), kept_(std::move(kept)), deadline_(deadline) {}
    ToolMetadata metadata() const override;
    [[nodiscard]] ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;

  private:
    executor::StoreHandle store_;
    index_access::KeptIndexHandle kept_;
    std::chrono::milliseconds deadline_;
};

}  // namespace kestrova_agent_tools::libraries::codebase::grep
