#pragma once

// The five task tools, all of the category "tasks", so an executor that drops the category drops
// them together.

#include "agent_tools/registry/catalog.h"
#include "tasks/tools/common.h"

namespace kestrova::tasks {

// Registers list_tasks, get_task, read_task_run, propose_task and propose_task_change, in this
// order, replacing any tool filed under one of their names.
void register_task_tools(tools::ToolRegistry& registry, const TaskSeams& seams = {});

}  // namespace kestrova::tasks
