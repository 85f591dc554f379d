#pragma once

// Pieces of the engine's pattern syntax that grep's readings of a pattern (its required
// literals, its longest match) share.

#include <cstddef>
#include <optional>
#include <string_view>

namespace kestrova::core {

inline bool is_ascii_letter(unsigned char c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

inline bool is_ascii_alnum(unsigned char c) {
    return is_ascii_letter(c) || (c >= '0' && c <= '9');
}

// What a backslash and the ASCII letter or digit after it stand for.
enum class Escape {
    EmptyWidth,   // \b \B \A \z
    Perl,         // \d \s \w: ASCII characters
    NegatedPerl,  // \D \S \W
    Control,      // \n \t \r \f \v \a
    AnyByte,      // \C
    Property,     // \p \P: a Unicode class, named by one letter or in braces
    Hex,          // \x: two hex digits or any number in braces
    Octal,        // \0 to \7: up to three octal digits
    Quote,        // \Q: the text up to \E stands for itself
    Unknown,      // none the engine takes
};

inline Escape escape_kind(unsigned char c) {
    switch (c) {
        case 'b':
        case 'B':
        case 'A':
        case 'z':
            return Escape::EmptyWidth;
        case 'd':
        case 's':
        case 'w':
            return Escape::Perl;
        case 'D':
        case 'S':
        case 'W':
            return Escape::NegatedPerl;
        case 'n':
        case 't':
        case 'r':
        case 'f':
        case 'v':
        case 'a':
            return Escape::Control;
        case 'C':
            return Escape::AnyByte;
        case 'p':
        case 'P':
            return Escape::Property;
        case 'x':
            return Escape::Hex;
        case 'Q':
            return Escape::Quote;
        default:
            return c >= '0' && c <= '7' ? Escape::Octal : Escape::Unknown;
    }
}

struct CountedRepeat {
    std::size_t min = 0;
    std::optional<std::size_t> max;  // none: no upper bound
    std::size_t end = 0;             // just past the closing brace
};

// The counted repetition "{n}", "{n,}" or "{n,m}" whose brace is at `at`; none when the brace
// starts none of them, and the engine takes it for itself, as it does a count with a leading
// zero ("a{01}" is five characters). Counts of more than six digits are none too: the engine
// refuses any above 1000.
inline std::optional<CountedRepeat> counted_repeat(std::string_view p, std::size_t at) {
    std::size_t j = at + 1;
    // A count at j: its value, or none when no digit is there; false when the digits there are
    // no count the engine takes.
    auto count = [&](std::optional<std::size_t>& value) {
        const std::size_t from = j;
        std::size_t v = 0;
        while (j < p.size() && p[j] >= '0' && p[j] <= '9' && j - from < 6)
            v = v * 10 + static_cast<std::size_t>(p[j++] - '0');
        value.reset();
        if (j == from) return true;
        if (j - from > 1 && p[from] == '0') return false;
        value = v;
        return true;
    };
    std::optional<std::size_t> n;
    if (!count(n) || !n) return std::nullopt;
    CountedRepeat r;
    r.min = *n;
    r.max = n;
    if (j < p.size() && p[j] == ',') {
        ++j;
        if (!count(r.max)) return std::nullopt;
    }
    if (j >= p.size() || p[j] != '}') return std::nullopt;
    r.end = j + 1;
    return r;
}

}  // namespace kestrova::core
