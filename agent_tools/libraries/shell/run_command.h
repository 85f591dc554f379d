#pragma once

// run_command: runs any program on the user's login PATH, arguments passed literally, in a
// folder inside the workspace, with a time-out; a command that would never end on its own
// is started detached instead.

#include "agent_tools/libraries/shell/runner.h"
#include "agent_tools/registry/tool_trait.h"

namespace kestrova_agent_tools::libraries::shell::run_command {

using registry::tool_trait::ExecutionContext;
using registry::tool_trait::Json;
using registry::tool_trait::Tool;
using registry::tool_trait::ToolMetadata;
using registry::tool_trait::ToolResult;

inline constexpr std::uint64_t kDefaultTimeoutMs = 60000;
inline constexpr std::uint64_t kMaxTimeoutMs = 600000;
inline constexpr std::size_t kOutputCap = 262144;

// The fields shared by the results of run_command and git_read.
void put_output(Json& result, const runner::CommandOutput& out);

class RunCommandTool final : public Tool {
  public:
    ToolMetadata metadata() const override;
    ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;
};

}  // namespace kestrova_agent_tools::libraries::shell::run_command
