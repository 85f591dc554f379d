#pragma once

#include "core/store/lock.h"

namespace kestrova::tools {

// The workspace's code-index store behind its mutex, shared by the executor's
// tools that need it. The file tools only pass it on to the index hook.
using StoreHandle = core::SharedStore;

}  // namespace kestrova::tools
