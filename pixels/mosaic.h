#pragma once

// Mosaic: square tiles laid from the area's top-left corner, each the mean colour under it.

#include <cstdint>
#include <vector>

#include "pixels/filter.h"

namespace kestrova::pixels {

extern const FilterSpec MOSAIC_SPEC;

// The tile boundaries s + ⌊k·q⌋ (k = 0, 1, …) below e, then e itself.
std::vector<std::uint32_t> lines(std::uint32_t start, std::uint32_t end, double cell);

class Mosaic final : public Filter {
  public:
    const FilterSpec& spec() const override { return MOSAIC_SPEC; }
    void run(const Image& source, Image& target, const Rect& area,
             const Params& params) const override;
};

}  // namespace kestrova::pixels
