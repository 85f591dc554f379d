#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::core {

// ~/.kestrova/tasks/door-token, or none without a home folder.
std::optional<std::filesystem::path> token_path();

// The tasks daemon's token from its file; none when it cannot be read as UTF-8
// text or holds no token.
std::optional<std::string> read_token();

// The token in the file's text: the first non-empty trimmed line decides. A
// line without ':' is the token; a line "x-kestrova-tasksd-token: value"
// (name in any ASCII case) gives the trimmed value when it is not empty.
std::optional<std::string> parse(std::string_view text);

}  // namespace kestrova::core
