#pragma once

#include "pixels/filter.h"

namespace kestrova_pixels::emboss {

extern const filter::FilterSpec EMBOSS_SPEC;

class Emboss final : public filter::Filter {
  public:
    const filter::FilterSpec& spec() const override { return EMBOSS_SPEC; }
    void run(const Image& source, Image& target, const Rect& area,
             const filter::Params& params) const override;
};

}  // namespace kestrova_pixels::emboss
