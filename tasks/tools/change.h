#pragma once

// propose_task_change: an agent asks the user for one change to an existing task (edit, switch
// on or off, delete, run now). The task is stored again unedited, with a pending change request;
// nothing changes until the user decides.

#include <string>
#include <vector>

#include "tasks/task.h"
#include "tasks/tools/common.h"

namespace kestrova::tasks {

// The patch of an edit, holding only what really changes.
[[nodiscard]] tools::ToolResult<TaskPatch> read_patch(const Json& params, const TaskDocument& doc);
// One line per changed part: name, payload entries, schedule, timeout.
std::vector<std::string> diff_lines(const TaskDocument& doc, const TaskPatch& patch);
// The cron triggers as "`expr`" (" UTC" on the UTC clock) joined by ", ", or "by hand".
std::string schedule_words(const std::vector<TriggerSpec>& triggers);
// A text as it is, anything else as compact JSON; past 160 characters cut with "…".
std::string shown(const Json& value);

class ProposeTaskChangeTool final : public tools::Tool {
  public:
    explicit ProposeTaskChangeTool(TaskSeams seams = {}) : seams_(std::move(seams)) {}
    tools::ToolMetadata metadata() const override;
    [[nodiscard]] tools::ToolResult<Json> execute(
        Json params, const tools::ExecutionContext& ctx) const override;

  private:
    TaskSeams seams_;
};

}  // namespace kestrova::tasks
