#pragma once

// What a check answers when a build script's linker needed to change a file's mode and the box
// refused it: where the machine lets the check make no user namespace, the box has no read-only
// view to keep a mode change inside the project, so every one is refused there, and the
// linkers that make their output executable by changing its mode (GNU ld, mold) fail where
// rustc's own (Rust 1.90's default) makes it with its mode.

#include <string>
#include <string_view>
#include <vector>

#include "agent_tools/libraries/diagnostics/parse.h"

namespace kestrova::tools::diagnostics {

// Whether a cargo run's findings and standard error show such a refusal: cargo could not run
// a build script its linker left unexecutable (GNU ld ignores its failed chmod), or the linker
// said its own change of mode failed (mold). Only where boxes are made without namespaces.
[[nodiscard]] bool mode_change_refused(const std::vector<Diagnostic>& found,
                                       std::string_view cargo_stderr);

// Adds to `found`, on `manifest`, the finding that says so in words and what the user can do,
// when mode_change_refused holds. The linker's own finding stays; cargo's "permission denied"
// is then not the answer.
void explain_refused_mode_change(std::vector<Diagnostic>& found, std::string_view cargo_stderr,
                                 const std::string& manifest);

}  // namespace kestrova::tools::diagnostics
