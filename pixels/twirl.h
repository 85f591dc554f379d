/*
 * Declares an image filter that reports the shared TWIRL_SPEC and writes its result for one area
 * into target.
 */
#pragma once

#include "pixels/filter.h"

namespace kestrova::pixels {

extern const FilterSpec TWIRL_SPEC;

class Twirl final : public Filter {
  public:
    const FilterSpec& spec() const override { return TWIRL_SPEC; }
    void run(const Image& source, Image& target, const Rect& area,
             const Params& params) const override;
};

}  // namespace kestrova::pixels
