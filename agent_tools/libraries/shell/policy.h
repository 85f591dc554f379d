#pragma once

// The two rules of the command tools: a bare program name, and a working folder inside the
// workspace (checked on its real location, links resolved).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova_agent_tools::libraries::shell::policy {

std::expected<void, std::string> validate_command_name(std::string_view name);

// The absolute, real folder to run in. Whether the folder lies inside the workspace is
// decided before whether it exists, so a call cannot probe for paths outside.
std::expected<std::filesystem::path, std::string> resolve_cwd_under(
    const std::filesystem::path& root, const std::optional<std::string>& dir);

}  // namespace kestrova_agent_tools::libraries::shell::policy
