#pragma once

// Add noise: grain from a bell curve, a pure function of each pixel's coordinates.

#include <cstdint>

#include "pixels/filter.h"

namespace kestrova::pixels {

extern const FilterSpec ADD_NOISE_SPEC;

// The SplitMix64 finaliser.
std::uint64_t mix(std::uint64_t z);
// Sum of the four 16-bit parts of mix(z), centred and scaled to variance 1: in [−2√3, 2√3).
double bell(std::uint64_t z);

class AddNoise final : public Filter {
  public:
    const FilterSpec& spec() const override { return ADD_NOISE_SPEC; }
    void run(const Image& source, Image& target, const Rect& area,
             const Params& params) const override;
};

}  // namespace kestrova::pixels
