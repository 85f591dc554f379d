/*
 * Encodes and decodes single scalar values. next_scalar has valid_len check the bytes at its
 * position, then puts the code point together from their payload bits, or returns U+FFFD and skips
 * the bad bytes. append_scalar goes the other way.
 */
#include "core/utf8.h"

#include "platform/text/text.h"

namespace kestrova_core::utf8 {

namespace {

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the
// number of bytes forming the maximal invalid prefix.
std::size_t valid_len(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // Read without a bounds check, so `i` must be below s.size().
    const unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    // Only the second byte's range ever narrows: E0 and F0 raise the lower limit to exclude
    // overlong forms, ED lowers the upper one to exclude surrogates, and F4 to stay within
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c == 0xE0) {
        need = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        need = 2;
    } else if (c == 0xED) {
        need = 2, hi = 0x9F;
    } else if (c == 0xF0) {
        need = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
        need = 3;
    } else if (c == 0xF4) {
        need = 3, hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            // The text ends inside the sequence: with E2 82 as its last bytes, k is 2 here and
            // both count as bad.
            bad = k;
            return 0;
        }
        const unsigned char x = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (x < l || x > h) {
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

void append_scalar(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // U+00E9 gives 0xC0 | 0x03 = C3, then 0x80 | 0x29 = A9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string lossy(std::string_view bytes) {
    return kestrova_platform::text::lossy(bytes);
}

char32_t next_scalar(std::string_view text, std::size_t& pos) {
    std::size_t bad = 0;
    const std::size_t n = valid_len(text, pos, bad);
    if (n == 0) {
        // Can be more than one byte: E2 82 41 advances by two and leaves 'A' for the next call.
        pos += bad;
        return 0xFFFD;
    }
    const auto b = [&](std::size_t k) {
        return static_cast<char32_t>(static_cast<unsigned char>(text[pos + k]));
    };
    char32_t c;
    switch (n) {
        case 1:
            c = b(0);
            break;
        case 2:
            c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
            break;
        case 3:
            // E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
            c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
            break;
        default:
            c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                (b(3) & 0x3F);
            break;
    }
    pos += n;
    return c;
}

}  // namespace kestrova_core::utf8
