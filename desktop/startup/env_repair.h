#pragma once

#include <string_view>

#include "platform/env.h"

// The first two start-up steps: undo what an editor's sandboxed terminal and an AppImage bundle
// leave in the environment, before the toolkit starts and before any child inherits it.
namespace kestrova::desktop {

// Restores the variables that a snap-packaged editor's terminal saved as NAME_VSCODE_SNAP_ORIG, and
// drops the snap paths and the backend choice it forced on GTK. Changes nothing when no saved
// variable exists.
void undo_vscode_snap_env(platform::os::Guard& env);
void undo_vscode_snap_env();

// Drops a forced X11 backend under Wayland in an AppImage (unless KESTROVA_FORCE_X11 asks for it),
// and removes whole each Python, Perl and Qt variable that points into the bundle.
void undo_appimage_env(platform::os::Guard& env);
void undo_appimage_env();

// True when `entry`, as a path, begins with every component of `root` (whole components only, so
// /tmp/.mount_ab does not contain /tmp/.mount_abc/lib). An empty root contains nothing.
bool path_lies_under(std::string_view entry, std::string_view root);

}  // namespace kestrova::desktop
