#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kestrova::platform::base64 {

// Standard alphabet with "=" padding.
std::string encode(std::string_view bytes);

// Standard alphabet; padding is required (length a multiple of 4) and the unused bits of the
// last character must be zero, so every input has exactly one encoding.
[[nodiscard]] std::expected<std::string, std::string> decode(std::string_view text);

}  // namespace kestrova::platform::base64
