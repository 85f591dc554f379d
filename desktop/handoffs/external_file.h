#pragma once

// Files outside the open project, read for the page by absolute path. Files inside the project
// are refused here: they are read through the workspace, with its confinement.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova::desktop {

// Refuses a relative path, a path with a ".." component, and a path inside `project_root`
// (compared component by component, by text: links are not resolved).
[[nodiscard]] std::expected<void, std::string> check_outside(
    std::string_view path, const std::optional<std::string>& project_root);

// The whole regular file, following links. Texts: "{}: no such file ({})", "{}: {}",
// "'{}' is not a file".
[[nodiscard]] std::expected<std::string, std::string> read_bytes(std::string_view path);

// {"content", "path", "binary", "size"} in this order; content is empty when the bytes are not
// UTF-8.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> read_external_file(
    std::string_view path, const std::optional<std::string>& project_root);

[[nodiscard]] std::expected<std::string, std::string> read_external_bytes(
    std::string_view path, const std::optional<std::string>& project_root);

}  // namespace kestrova::desktop
