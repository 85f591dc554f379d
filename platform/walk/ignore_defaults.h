#pragma once

#include <filesystem>

#include "platform/walk/walk.h"

namespace kestrova::platform::walk {

// The filter every walk of the program applies: hidden entries skipped,
// .gitignore, the global git excludes file and .git/info/exclude honoured,
// and keeps_entry as the entry filter (replacing any earlier one). Other
// settings of the builder stay as they were.
WalkBuilder& apply_default_filters(WalkBuilder& builder);

// False for version-control, dependency, cache and build folders (by exact
// name, whatever the entry's type) and for the generated folders of a Unity
// project.
bool keeps_entry(const Entry& entry);

// A folder named like one a Unity project generates (ASCII case ignored)
// whose parent is a Unity project.
bool is_generated_dir(const std::filesystem::path& dir);

// The folder holds ProjectSettings/ProjectVersion.txt as a regular file (a
// link to one counts).
bool is_unity_project(const std::filesystem::path& dir);

}  // namespace kestrova::platform::walk
