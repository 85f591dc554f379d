#pragma once

#include "core/store/lock.h"

namespace kestrova_agent_tools::executor {

// The workspace's code-index store behind its mutex, shared by the executor's
// tools that need it. The file tools only pass it on to the index hook.
using StoreHandle = kestrova_core::store::lock::SharedStore;

}  // namespace kestrova_agent_tools::executor
