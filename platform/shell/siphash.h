#pragma once

#include <cstdint>
#include <string_view>

namespace kestrova::platform::shell {

struct Hash128 {
    uint64_t h1 = 0;  // first output word
    uint64_t h2 = 0;  // second output word
};

// SipHash-1-3 with the 128-bit output, keyed with (k0, k1). The asset index hashes
// every path with keys (0, seed), so lookups need nothing but the seed.
Hash128 siphash13_128(uint64_t k0, uint64_t k1, std::string_view bytes);

// The general form: c compression rounds, d finalisation rounds, 64-bit (h2 = 0) or 128-bit output.
Hash128 siphash(int c_rounds, int d_rounds, bool wide, uint64_t k0, uint64_t k1,
                std::string_view bytes);

}  // namespace kestrova::platform::shell
