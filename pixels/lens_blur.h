#pragma once

#include <cstdint>
#include <vector>

#include "pixels/filter.h"

namespace kestrova::pixels {

extern const FilterSpec LENS_BLUR_SPEC;

// One row of the disc at offset dy: the 2o + 1 pixels from −o to +o in full and the two rim
// pixels at ±(o + 1) with weight frac. Rows beyond the radius are absent.
struct DiscRow {
    bool present;
    std::uint32_t o;
    float frac;
};

struct Disc {
    std::uint32_t radius;       // R = ⌈ρ⌉
    std::vector<DiscRow> rows;  // indexed by dy + R
    double total;               // T, the disc's weight as the filter counts it
};

Disc disc(double rho);

class LensBlur final : public Filter {
  public:
    const FilterSpec& spec() const override { return LENS_BLUR_SPEC; }
    void run(const Image& source, Image& target, const Rect& area,
             const Params& params) const override;
};

}  // namespace kestrova::pixels
