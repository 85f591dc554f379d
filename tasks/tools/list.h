#pragma once

// list_tasks: the user's Task Manager tasks, one short block each, read from the cloud.

#include "tasks/tools/common.h"

namespace kestrova_agent_tools::libraries::tasks::list {

class ListTasksTool final : public Tool {
  public:
    ToolMetadata metadata() const override;
    ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;
};

}  // namespace kestrova_agent_tools::libraries::tasks::list
