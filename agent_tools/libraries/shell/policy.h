#pragma once

// The two rules of the command tools: a bare program name, and a working folder inside the
// workspace (checked on its real location, links resolved).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/proc.h"

namespace kestrova::tools::shell {

[[nodiscard]] std::expected<void, std::string> validate_command_name(std::string_view name);

// The absolute, real folder to run in. Whether the folder lies inside the workspace is
// decided before whether it exists, so a call cannot probe for paths outside.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_cwd_under(
    const std::filesystem::path& root, const std::optional<std::string>& dir);

// A working folder to give a child: its real location (for results and texts) and a handle on
// it opened beneath the workspace root, from which the child gets its working directory.
struct WorkDir {
    std::filesystem::path path;
    platform::proc::UniqueFd handle;
};

// `resolve_cwd_under`, then the folder opened through handles from the root down (never by its
// text), so that a folder swapped for a link after the check cannot lead outside; the refusals
// are those of `resolve_cwd_under`.
[[nodiscard]] std::expected<WorkDir, std::string> open_cwd_under(
    const std::filesystem::path& root, const std::optional<std::string>& dir);

// The real root's handle and the folder `real` below it (a real location inside it), opened
// beneath it; the errno that stopped the walk otherwise (EXDEV when it led outside).
[[nodiscard]] std::expected<platform::proc::UniqueFd, int> open_dir_beneath(
    int root_fd, const std::filesystem::path& real_root, const std::filesystem::path& real);

}  // namespace kestrova::tools::shell
