#pragma once

// get_task: one Task Manager task in full, named by its id or name, secrets hidden.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tasks/tools/common.h"
#include "tasks/tools/queries.h"

namespace kestrova::tasks {

// The runs of a task, or the text of the failure that kept them from being read.
using Runs = std::variant<std::vector<Json>, std::string>;

// The report on one task.
std::string render_task(const Json& doc, const Runs& runs, const std::optional<RunCounts>& stats);

class GetTaskTool final : public tools::Tool {
  public:
    tools::ToolMetadata metadata() const override;
    [[nodiscard]] tools::ToolResult<Json> execute(
        Json params, const tools::ExecutionContext& ctx) const override;
};

}  // namespace kestrova::tasks
