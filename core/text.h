#pragma once

#include <string_view>

namespace kestrova_core::text {

// Unicode white space (the White_Space property).
bool is_whitespace(char32_t c);

// The text without white space at either end.
std::string_view trim(std::string_view s);

}  // namespace kestrova_core::text
