#pragma once

// The area blur (rows then columns, premultiplied, on the area grown by the blur's reach) and
// the Gaussian blur filter that is that blur alone.

#include "pixels/filter.h"
#include "pixels/image.h"

namespace kestrova::pixels {

extern const FilterSpec GAUSSIAN_BLUR_SPEC;

// Writes the source blurred with σ into the target's area; nothing happens below σ = 0.025.
void blur_area(const Image& source, Image& target, const Rect& area, double sigma);

class GaussianBlur final : public Filter {
  public:
    const FilterSpec& spec() const override { return GAUSSIAN_BLUR_SPEC; }
    void run(const Image& source, Image& target, const Rect& area,
             const Params& params) const override;
};

}  // namespace kestrova::pixels
