/*
 * Sharpens an area in two passes that share the target as scratch space. The blur is written into
 * the target first, then each row is walked again and every blurred colour value is replaced by
 * the source value pushed away from it. The source is only read, so rows can be worked on
 * independently of each other.
 */
#include "pixels/unsharp_mask.h"

#include <algorithm>
#include <cmath>

#include "pixels/gaussian_blur.h"
#include "pixels/parallel.h"

namespace kestrova::pixels {

namespace {

constexpr ControlSpec kControls[] = {
    {"sharpen_amount", "Amount", "%",
     "Unsharp Mask: how hard an edge is pushed, 1 to 500 %. 50 to 150 sharpens a photo; above "
     "200 the rims show as halos.",
     1, 500, 1, 100, false, false},
    {"sharpen_radius", "Radius", " px",
     "Unsharp Mask: the blur the picture is compared with, in pixels, 0.1 to 250 \u2014 how "
     "wide the light and dark rims are. 0.5 to 2 sharpens detail, 20 to 60 at a low amount adds "
     "local contrast (a 'clarity').",
     0.1, 250, 0.1, 1, true, true},
    {"sharpen_threshold", "Threshold", " levels",
     "Unsharp Mask: how many levels (0 to 255) a pixel must already differ from its blurred "
     "surroundings before it is sharpened. 0 sharpens everything; 3 to 10 spares skin and the "
     "grain of a sky.",
     0, 255, 1, 0, false, false},
};

}  // namespace

const FilterSpec UNSHARP_MASK_SPEC = {
    "unsharp_mask",
    "Unsharp Mask",
    "Sharpen",
    "Sharpens: every pixel is pushed away from a blurred copy of itself, so an edge gets a light "
    "rim on its light side and a dark one on its dark side. Radius sets how wide the rims are, "
    "Amount how strong, Threshold leaves alone what is already smooth (grain, skin, sky).",
    kControls,
    750,
};

void UnsharpMask::run(const Image& source, Image& target, const Rect& area,
                      const Params& params) const {
    double amount = params.get("sharpen_amount") / 100.0;
    double sigma = params.get("sharpen_radius");
    double threshold = params.get("sharpen_threshold");
    // Must come before the loop, which reads the blurred values out of target and overwrites them
    // in place.
    blur_area(source, target, area, sigma);
    auto rows = rows_mut(target, area);
    for_each(rows.size(), [&](std::size_t i) {
        RowMut row = rows[i];
        const std::uint8_t* s = source.pixel(area.x, row.y);
        // The row's pixels begin at column 0 of the image, hence the step of area.x pixels of four
        // bytes.
        std::uint8_t* t = row.pixels.data() + std::size_t(area.x) * 4;
        for (std::uint32_t k = 0; k < area.w; ++k, s += 4, t += 4) {
            t[3] = s[3];
            // Fully transparent pixels take the source colour unchanged, which also removes the
            // blur left in target.
            if (s[3] == 0) {
                t[0] = s[0];
                t[1] = s[1];
                t[2] = s[2];
                continue;
            }
            for (int ch = 0; ch < 3; ++ch) {
                double d = double(s[ch]) - double(t[ch]);
                if (d != 0.0 && std::fabs(d) >= threshold) {
                    // At 150 %, a source of 120 over a blur of 100 gives 120 + 1.5 * 20 = 150. A
                    // source of 240 over 200 gives 300, which the clamp brings to 255 before the
                    // narrowing cast.
                    double v = std::round(double(s[ch]) + amount * d);
                    t[ch] = std::uint8_t(std::min(std::max(v, 0.0), 255.0));
                } else {
                    t[ch] = s[ch];
                }
            }
        }
    });
}

}  // namespace kestrova::pixels
