/*
 * Checks the hash against known SipHash-2-4 outputs, then checks that the 1-3 form reacts to input
 * and seed changes and agrees with the general function.
 */
#include "platform/shell/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrova::platform::shell {
namespace {

constexpr uint64_t kK0 = 0x0706050403020100ULL;  // key bytes 00..0f, little-endian words
constexpr uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// Gives bytes 0, 1, 2 and so on, the message pattern the expected values are based on.
std::string counting_bytes(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
    return s;
}

// The published SipHash-2-4 vectors check the round function and the message padding that the
// 1-3 variant shares with it.
TEST(SipHash, MatchesPublishedSipHash24Vectors) {
    EXPECT_EQ(siphash(2, 4, false, kK0, kK1, "").h1, 0x726fdb47dd0e0e31ULL);
    // Fifteen bytes cover one full block plus the longest possible tail, seven bytes.
    EXPECT_EQ(siphash(2, 4, false, kK0, kK1, counting_bytes(15)).h1, 0xa129ca6149be45e5ULL);
    const Hash128 wide = siphash(2, 4, true, kK0, kK1, "");
    EXPECT_EQ(wide.h1, 0xe6a825ba047f81a3ULL);
    EXPECT_EQ(wide.h2, 0x930255c71472f66dULL);
}

TEST(SipHash, OneThreeVariantDependsOnEveryInputByteAndTheKey) {
    const std::string base = counting_bytes(23);
    const Hash128 h = siphash13_128(0, 7, base);
    // Flips the lowest bit of one byte at a time; 23 bytes make two full blocks and a seven-byte
    // tail, so both paths are covered.
    for (size_t i = 0; i < base.size(); ++i) {
        std::string changed = base;
        changed[i] ^= 1;
        const Hash128 o = siphash13_128(0, 7, changed);
        EXPECT_FALSE(o.h1 == h.h1 && o.h2 == h.h2) << "byte " << i;
    }
    const Hash128 other_seed = siphash13_128(0, 8, base);
    EXPECT_NE(other_seed.h1, h.h1);
    EXPECT_EQ(siphash13_128(0, 7, base).h2, h.h2);  // deterministic
    EXPECT_EQ(siphash13_128(0, 7, base).h1, siphash(1, 3, true, 0, 7, base).h1);
}

}  // namespace
}  // namespace kestrova::platform::shell
