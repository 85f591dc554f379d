/*
 * Declares a filter that adds no data of its own to Filter; run() takes its settings from params
 * alone.
 */
#pragma once

#include "pixels/filter.h"

namespace kestrova::pixels {

extern const FilterSpec MOTION_BLUR_SPEC;

class MotionBlur final : public Filter {
  public:
    const FilterSpec& spec() const override { return MOTION_BLUR_SPEC; }
    void run(const Image& source, Image& target, const Rect& area,
             const Params& params) const override;
};

}  // namespace kestrova::pixels
