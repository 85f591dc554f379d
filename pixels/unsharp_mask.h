#pragma once

// Unsharp mask: every pixel pushed away from a blurred copy of itself.

#include "pixels/filter.h"

namespace kestrova_pixels::unsharp_mask {

extern const filter::FilterSpec UNSHARP_MASK_SPEC;

class UnsharpMask final : public filter::Filter {
  public:
    const filter::FilterSpec& spec() const override { return UNSHARP_MASK_SPEC; }
    void run(const Image& source, Image& target, const Rect& area,
             const filter::Params& params) const override;
};

}  // namespace kestrova_pixels::unsharp_mask
