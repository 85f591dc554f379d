#pragma once

#include <string>
#include <string_view>

namespace kestrova_core::utf8 {

// Bytes as text: every maximal invalid sequence becomes U+FFFD.
std::string lossy(std::string_view bytes);

// Decodes one scalar value at `pos` of valid UTF-8 and advances `pos`.
// Invalid input yields U+FFFD and advances by one byte.
char32_t next_scalar(std::string_view text, std::size_t& pos);

void append_scalar(std::string& out, char32_t c);

}  // namespace kestrova_core::utf8
