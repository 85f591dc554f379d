#pragma once

#include "agent_tools/executor/context.h"
#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/executor/store_handle.h"
#include "agent_tools/registry/catalog.h"

// The workspace tool families put together: the executor and the registry know tools only
// through their trait, so the one place that names every family is here, above both.
namespace kestrova_agent_tools::families {

using executor::StoreHandle;
using executor::context::ExecutionContext;
using executor::dispatcher::ToolExecutor;
using registry::catalog::ToolRegistry;

// Registers every workspace tool in a fixed order: files, code index, type checks, commands, git,
// memory, the whiteboard, channels; the task tools join after them.
void register_workspace_tools(ToolRegistry& registry, const StoreHandle& store);

// An executor over `context` holding every workspace tool family.
ToolExecutor workspace_executor(ExecutionContext context, const StoreHandle& store);

}  // namespace kestrova_agent_tools::families
