/*
 * Creates the task tools and hands them to the registry as shared pointers. The two proposing
 * tools are built with the caller's seams; the three reading tools are built without any.
 */
#include "tasks/tools/register.h"

#include <memory>

#include "tasks/tools/change.h"
#include "tasks/tools/get.h"
#include "tasks/tools/list.h"
#include "tasks/tools/propose.h"
#include "tasks/tools/run.h"

namespace kestrova::tasks {

void register_task_tools(tools::ToolRegistry& registry, const TaskSeams& seams) {
    registry.register_tool(std::make_shared<ListTasksTool>());
    registry.register_tool(std::make_shared<GetTaskTool>());
    registry.register_tool(std::make_shared<ReadTaskRunTool>());
    registry.register_tool(std::make_shared<ProposeTaskTool>(seams));
    registry.register_tool(std::make_shared<ProposeTaskChangeTool>(seams));
}

}  // namespace kestrova::tasks
