#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::core {

// The credentials file name for an API base: "credentials.local-<port>.json"
// for a local host with a port of digits, "credentials.local.json" for a local
// host otherwise, "credentials.json" for any other host.
std::string file_name_for(std::string_view api_base);

// ~/.kestrova/USER/<file_name_for(api_base())>, or none without a home folder.
std::optional<std::filesystem::path> credentials_file();

// The stored bearer token, or an error sentence (never holding file contents).
[[nodiscard]] std::expected<std::string, std::string> read_bearer_token();

// read_bearer_token for a given file (or none when there is no home folder).
[[nodiscard]] std::expected<std::string, std::string> read_bearer_token_from(
    const std::optional<std::filesystem::path>& file);

}  // namespace kestrova::core
