#include "tasks/tools/register.h"

#include <memory>

#include "tasks/tools/change.h"
#include "tasks/tools/get.h"
#include "tasks/tools/list.h"
#include "tasks/tools/propose.h"
#include "tasks/tools/run.h"

namespace kestrova_agent_tools::libraries::tasks {

void register_task_tools(registry::catalog::ToolRegistry& registry, const TaskSeams& seams) {
    registry.register_tool(std::make_shared<list::ListTasksTool>());
    registry.register_tool(std::make_shared<get::GetTaskTool>());
    registry.register_tool(std::make_shared<run::ReadTaskRunTool>());
    registry.register_tool(std::make_shared<propose::ProposeTaskTool>(seams));
    registry.register_tool(std::make_shared<change::ProposeTaskChangeTool>(seams));
}

}  // namespace kestrova_agent_tools::libraries::tasks
