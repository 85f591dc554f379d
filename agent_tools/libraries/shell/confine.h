#pragma once

// The parts of a Landlock rule set (platform/landlock.h) that every confined tool child needs:
// the system's own folders, to start and run programs at all, and the few devices a program
// may open.

#include <optional>

#include "platform/landlock.h"

namespace kestrova::tools::shell {

// A new rule set that lets a child read (and, with `execute`, run) the system's program and
// library folders and its configuration, read /dev/null, /dev/zero and the random devices, and
// write /dev/null. Nothing of any user's home, of /tmp, /proc or /sys is granted. None when
// the kernel offers no Landlock.
[[nodiscard]] std::optional<platform::landlock::Ruleset> system_rules(bool execute);

}  // namespace kestrova::tools::shell
