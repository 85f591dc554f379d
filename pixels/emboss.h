/*
 * Declares the relief filter and its static description, so that the catalogue can offer it
 * through the common interface.
 */
#pragma once

#include "pixels/filter.h"

namespace kestrova::pixels {

extern const FilterSpec EMBOSS_SPEC;

class Emboss final : public Filter {
  public:
    const FilterSpec& spec() const override { return EMBOSS_SPEC; }
    void run(const Image& source, Image& target, const Rect& area,
             const Params& params) const override;
};

}  // namespace kestrova::pixels
