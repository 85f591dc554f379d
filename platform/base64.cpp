/*
 * Converts between bytes and base64 text using one alphabet, which encode() indexes directly and
 * decode() searches through a reverse table built from it at compile time. Both pack a group of
 * three bytes or four characters into a 24-bit number, first item highest. Malformed text comes
 * back as an error message, and empty input gives empty output.
 */
#include "platform/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace kestrova::platform::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    // Everything outside the alphabet stays -1, including '=', so padding in a wrong place is
    // refused as an invalid symbol.
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr auto kTable = make_table();

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) {
        // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the
        // neighbouring bits.
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t n = at(i) << 16;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::expected<std::string, std::string> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length"));
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // Only the final group may carry padding.
        bool last = i + 4 == text.size();
        std::size_t pad = 0;
        if (last) {
            if (text[i + 3] == '=') ++pad;
            if (pad && text[i + 2] == '=') ++pad;
        }
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            if (k >= 4 - pad) {
                n <<= 6;
                continue;
            }
            std::int8_t v = kTable[static_cast<unsigned char>(text[i + k])];
            if (v < 0) {
                return std::unexpected(fmt::format(
                    "Invalid symbol {}, offset {}.",
                    static_cast<unsigned>(static_cast<unsigned char>(text[i + k])), i + k));
            }
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        // "QQ==" packs to 0x410000 and gives "A". "QR==" packs to 0x411000, whose leftover bits
        // are not zero, so it is refused.
        if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) {
            return std::unexpected(std::string("Invalid last symbol"));
        }
        out.push_back(static_cast<char>((n >> 16) & 0xFF));
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    }
    return out;
}

}  // namespace kestrova::platform::base64
