#pragma once

// propose_task: an agent proposes a new task. Nothing live is created: the document is built
// switched off with a "proposal", checked by the tasks daemon and stored there to wait for the
// user's approval.

#include <cstdint>
#include <optional>
#include <string>

#include "tasks/tools/common.h"
#include "tasks/trigger.h"

namespace kestrova::tasks {

// The request after reading and checking, before anything is sent.
struct Asked {
    std::string name;
    std::string kind;  // "agent", "shell" or "api"
    std::string reason;
    std::optional<std::string> schedule;
    Json fields = Json::object();  // the kind's own fields given, trimmed
    std::uint64_t timeout_secs = 600;
    CronZone zone = CronZone::Local;
    bool global = false;
    bool memory = false;

    // What the task runs, in one line: the prompt, the command, or "METHOD url".
    std::string what_it_runs() const;
};

// Checks the kind and the fields given for it; gives the kind's own fields (trimmed texts).
[[nodiscard]] tools::ToolResult<Json> kind_fields(const Json& params, std::string_view kind);
// The payload for the kind: command becomes "cmd", body becomes "value", an api method is
// upper-cased.
Json payload_of(std::string_view kind, const Json& fields);
// "agent:{id}", "task:{id}" or "agent".
std::string proposer(const tools::ExecutionContext& ctx);
// "timeout_minutes" as seconds: none when absent or not a JSON number; a failure when not above
// 0, above 1440, or so small that it rounds to no time at all.
[[nodiscard]] tools::ToolResult<std::optional<std::uint64_t>> timeout_arg(const Json& params);

class ProposeTaskTool final : public tools::Tool {
  public:
    explicit ProposeTaskTool(TaskSeams seams = {}) : seams_(std::move(seams)) {}
    tools::ToolMetadata metadata() const override;
    [[nodiscard]] tools::ToolResult<Json> execute(
        Json params, const tools::ExecutionContext& ctx) const override;

  private:
    TaskSeams seams_;
};

}  // namespace kestrova::tasks
