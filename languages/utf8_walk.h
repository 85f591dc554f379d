#pragma once

// Small UTF-8 helpers the extraction needs beyond the platform's.

#include <string>
#include <string_view>
#include <utility>

#include "platform/text/text.h"

namespace kestrova_languages::utf8 {

// The first character of `s` and its length in bytes; length 0 when `s` is empty or does not
// start with a well-formed character.
inline std::pair<char32_t, std::size_t> decode(std::string_view s) {
    if (s.empty()) return {0, 0};
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return {c, 1};
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || s.size() < len || !kestrova_platform::text::is_valid_utf8(s.substr(0, len))) {
        return {0, 0};
    }
    char32_t v = c & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) v = (v << 6) | (b(i) & 0x3F);
    return {v, len};
}

// The words of `s` (split at Unicode white space) joined with single blanks.
inline std::string join_words(std::string_view s) {
    std::string out;
    bool pending_blank = false;
    while (!s.empty()) {
        auto [c, len] = decode(s);
        bool blank = len != 0 && kestrova_platform::text::is_unicode_whitespace(c);
        if (len == 0) len = 1;
        if (blank) {
            pending_blank = !out.empty();
        } else {
            if (pending_blank) out.push_back(' ');
            pending_blank = false;
            out.append(s.substr(0, len));
        }
        s.remove_prefix(len);
    }
    return out;
}

}  // namespace kestrova_languages::utf8
