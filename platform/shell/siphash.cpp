/*
 * Computes a keyed SipHash of a byte string. The key is mixed into four state words, eight-byte
 * blocks are absorbed in order, a last block carries the tail and length, and further rounds
 * produce one or two output words.
 */
#include "platform/shell/siphash.h"

#include <cstring>

namespace kestrova::platform::shell {
namespace {

constexpr uint64_t rotl(uint64_t x, int b) {
    // `b` must stay within 1 to 63, as a shift by 64 is undefined.
    return (x << b) | (x >> (64 - b));
}

struct State {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

// Reads eight bytes, lowest first, whatever the host's byte order or the pointer's alignment: 01
// 02 then zeros gives 0x0201.
uint64_t load_le64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

Hash128 siphash13_128(uint64_t k0, uint64_t k1, std::string_view bytes) {
    return siphash(1, 3, true, k0, k1, bytes);
}

Hash128 siphash(int c_rounds, int d_rounds, bool wide, uint64_t k0, uint64_t k1,
                std::string_view bytes) {
    State s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
            0x7465646279746573ULL ^ k1};
    // Changes the state before any input, so `h1` also differs between the two widths.
    if (wide) s.v1 ^= 0xee;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t len = bytes.size();
    const size_t full = len - (len % 8);
    for (size_t i = 0; i < full; i += 8) {
        const uint64_t m = load_le64(in + i);
        s.v3 ^= m;
        for (int r = 0; r < c_rounds; ++r) s.round();
        s.v0 ^= m;
    }
    // Runs even for empty input. With 15 bytes, bytes 8 to 14 fill the low 56 bits and 0x0f the
    // top byte.
    uint64_t b = static_cast<uint64_t>(len) << 56;
    for (size_t i = 0; i < len % 8; ++i) b |= static_cast<uint64_t>(in[full + i]) << (8 * i);
    s.v3 ^= b;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= b;

    s.v2 ^= wide ? 0xee : 0xff;
    for (int i = 0; i < d_rounds; ++i) s.round();
    Hash128 out;
    out.h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    if (!wide) return out;
    s.v1 ^= 0xdd;
    for (int i = 0; i < d_rounds; ++i) s.round();
    out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    return out;
}

}  // namespace kestrova::platform::shell
