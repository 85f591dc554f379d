/*
 * Builds version-4 UUID text from sixteen kernel-supplied bytes, and checks given text for the
 * same shape. The fixed bits are stamped before the hex is written. The check reads characters
 * only, so a changed layout must be changed in both places.
 */
#include "platform/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace kestrova::platform::uuid {
namespace {

void fill_random(std::uint8_t* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(buf + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            // Without the kernel's random source no identifier can be trusted to be unique.
            std::abort();
        }
        // A call may return fewer bytes than asked; the next one continues from here.
        got += static_cast<std::size_t>(r);
    }
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string new_v4() {
    std::uint8_t b[16];
    fill_random(b, sizeof b);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // A hyphen before byte 4 lands at text offset 8, the others at 13, 18 and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0F]);
    }
    return out;
}

bool is_v4(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return false;
        } else if (!is_hex(s[i])) {
            return false;
        }
    }
    // Offset 14 is the high digit of byte 6 and offset 19 that of byte 8, whose top bits 10 leave
    // 8 to b.
    if (s[14] != '4') return false;
    char v = s[19];
    return v == '8' || v == '9' || v == 'a' || v == 'b' || v == 'A' || v == 'B';
}

}  // namespace kestrova::platform::uuid
