#pragma once

#include "platform/shell/acl.h"

namespace kestrova::desktop {

// The one capability of the program: the window "main", pages of the shell's own origin only, the
// core defaults and the window controls that a frameless window needs in its page.
platform::shell::Capability main_capability();

// The permissions authority resolved from the capability against the shell's stock catalogue.
const platform::shell::Authority& authority();

}  // namespace kestrova::desktop
