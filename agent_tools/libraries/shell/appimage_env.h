#pragma once

// Keeps what an AppImage bundle injects into our environment from reaching the programs we
// start: the bundle's start script points library, module, schema and data paths into its
// mounted folder, and a child that inherits them loads our bundled libraries instead of its
// own. Used for every tool child, every sidecar and every desktop launcher.

#include <functional>
#include <string_view>

#include "platform/proc.h"

namespace kestrova::tools::shell {

// Reads one variable of the program's own environment; nullptr when it is unset.
using EnvLookup = std::function<const char*(const char*)>;

// Edits the prepared `command` so that its child does not inherit what points into the
// bundle. Outside an AppImage (no usable APPDIR) nothing changes. Never fails.
void scrub(platform::proc::Command& command);

// The same, reading the program's environment through `program_env`.
void scrub(platform::proc::Command& command, const EnvLookup& program_env);

// Whether `entry`, compared as a path component by component, lies inside `dir` (an
// absolute folder). A relative entry never does.
bool lies_inside(std::string_view entry, std::string_view dir);

}  // namespace kestrova::tools::shell
