/*
 * Decides which entries a walk leaves out by default. apply_default_filters switches on the
 * builder's hidden and git rules and installs keeps_entry, which the walk asks last, about entries
 * its own rules let through. keeps_entry compares names with a fixed list first and looks at the
 * disk only for a folder whose name fits the Unity list, where is_unity_project checks the parent.
 */
#include "platform/walk/ignore_defaults.h"

#include <array>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/text.h"

namespace kestrova::platform::walk {

namespace {

// always_skipped tests the length first, so a name shorter than 3 or longer than 13 bytes added
// here matches only once those bounds are widened too.
constexpr std::array<std::string_view, 24> kAlwaysSkipped = {
    ".hg",       "out",         ".git",        ".svn",        "dist",         "venv",
    ".idea",     "build",       ".next",       ".nuxt",       ".venv",        ".turbo",
    ".cache",    "target",      "vendor",      ".vscode",     ".claude",      "coverage",
    ".kestrova", "__pycache__", ".mypy_cache", ".ruff_cache", "node_modules", ".pytest_cache",
};

// Written in lower case but compared without case: Build passes the exact list above and is still
// caught here when its parent is a Unity project.
constexpr std::array<std::string_view, 9> kUnityGenerated = {
    "obj",     "temp",       "logs",         "build",          "builds",
    "library", "recordings", "usersettings", "memorycaptures",
};

bool always_skipped(std::string_view name) {
    // Lengths run from 3 to 13: most names are rejected by the length alone.
    if (name.size() < 3 || name.size() > 13) return false;
    for (auto s : kAlwaysSkipped) {
        if (s.size() == name.size() && s == name) return true;
    }
    return false;
}

}  // namespace

WalkBuilder& apply_default_filters(WalkBuilder& builder) {
    builder.hidden(true).git_ignore(true).git_global(true).git_exclude(true).filter_entry(
        keeps_entry);
    return builder;
}

bool keeps_entry(const Entry& entry) {
    const std::string name = text::lossy(entry.file_name());
    if (always_skipped(name)) return false;
    // The entry's own type: a link named Library is never judged as a folder.
    if (entry.is_dir() && !entry.is_symlink() && is_generated_dir(entry.path)) return false;
    return true;
}

bool is_generated_dir(const std::filesystem::path& dir) {
    const std::filesystem::path name = dir.filename();
    if (name.empty()) return false;
    const std::string& text = name.native();
    if (!text::is_valid_utf8(text)) return false;
    bool generated = false;
    for (auto g : kUnityGenerated) generated = generated || text::ascii_iequals(text, g);
    if (!generated) return false;
    if (!dir.has_parent_path() && dir.is_absolute()) return false;
    return is_unity_project(dir.parent_path());
}

bool is_unity_project(const std::filesystem::path& dir) {
    // With an error_code the check does not throw: a missing or unreadable marker just gives
    // false.
    std::error_code ec;
    return std::filesystem::is_regular_file(dir / "ProjectSettings" / "ProjectVersion.txt", ec);
}

}  // namespace kestrova::platform::walk
