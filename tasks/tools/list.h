#pragma once

// list_tasks: the user's Task Manager tasks, one short block each, read from the cloud.

#include "tasks/tools/common.h"

namespace kestrova::tasks {

class ListTasksTool final : public tools::Tool {
  public:
    tools::ToolMetadata metadata() const override;
    [[nodiscard]] tools::ToolResult<Json> execute(
        Json params, const tools::ExecutionContext& ctx) const override;
};

}  // namespace kestrova::tasks
