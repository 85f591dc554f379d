#pragma once

// run_command: runs any program on the user's login PATH, arguments passed literally, in a
// folder inside the workspace, with a time-out; a command that would never end on its own
// is started detached instead.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tools/libraries/shell/runner.h"
#include "agent_tools/registry/tool_trait.h"

namespace kestrova::tools::shell {

inline constexpr std::uint64_t kDefaultTimeoutMs = 60000;
inline constexpr std::uint64_t kMaxTimeoutMs = 600000;
inline constexpr std::size_t kOutputCap = 262144;

// What run_command and git_read both read from their parameters: the program
// (or git's verb) under `name_key`, its arguments (none when absent), the
// folder asked for, and the time limit with its default and ceiling applied.
struct ChildCall {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::chrono::milliseconds timeout{kDefaultTimeoutMs};
};

[[nodiscard]] ToolResult<ChildCall> read_child_call(const Json& params,
                                                    std::string_view struct_name,
                                                    std::string_view name_key);

// The fields shared by the results of run_command and git_read.
void put_output(Json& result, const CommandOutput& out);

class RunCommandTool final : public Tool {
  public:
    ToolMetadata metadata() const override;
    [[nodiscard]] ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;
};

}  // namespace kestrova::tools::shell
