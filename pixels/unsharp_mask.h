#pragma once

// Unsharp mask: every pixel pushed away from a blurred copy of itself.

#include "pixels/filter.h"

namespace kestrova::pixels {

extern const FilterSpec UNSHARP_MASK_SPEC;

class UnsharpMask final : public Filter {
  public:
    const FilterSpec& spec() const override { return UNSHARP_MASK_SPEC; }
    void run(const Image& source, Image& target, const Rect& area,
             const Params& params) const override;
};

}  // namespace kestrova::pixels
