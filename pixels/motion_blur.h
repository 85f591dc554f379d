#pragma once

#include "pixels/filter.h"

namespace kestrova_pixels::motion_blur {

extern const filter::FilterSpec MOTION_BLUR_SPEC;

class MotionBlur final : public filter::Filter {
  public:
    const filter::FilterSpec& spec() const override { return MOTION_BLUR_SPEC; }
    void run(const Image& source, Image& target, const Rect& area,
             const filter::Params& params) const override;
};

}  // namespace kestrova_pixels::motion_blur
