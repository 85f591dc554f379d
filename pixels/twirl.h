#pragma once

#include "pixels/filter.h"

namespace kestrova_pixels::twirl {

extern const filter::FilterSpec TWIRL_SPEC;

class Twirl final : public filter::Filter {
  public:
    const filter::FilterSpec& spec() const override { return TWIRL_SPEC; }
    void run(const Image& source, Image& target, const Rect& area,
             const filter::Params& params) const override;
};

}  // namespace kestrova_pixels::twirl
