/*
 * Turns the picture into a grey relief by subtracting two samples taken on opposite sides of each
 * pixel along the light's direction. The angle and height become one offset for the whole run, and
 * each channel's difference is scaled and centred on 128. Rows are independent, since samples come
 * from the source and writes go to the target.
 */
#include "pixels/emboss.h"

#include <algorithm>
#include <cmath>

#include "pixels/parallel.h"
#include "pixels/sample.h"

namespace kestrova::pixels {

namespace {

constexpr ControlSpec kControls[] = {
    {"emboss_angle", "Angle", "\u00b0",
     "Emboss: where the light comes from, in degrees, -180 to 180; 0 from the right, 90 from "
     "above, 135 (the usual) from the upper left.",
     -180, 180, 1, 135, false, false},
    {"emboss_height", "Height", " px",
     "Emboss: how far the relief is raised, in pixels, 1 to 100 \u2014 the width of the light "
     "and dark lines. 2 to 4 is a fine relief, 10 and up a chunky one.",
     1, 100, 1, 3, true, true},
    {"emboss_amount", "Amount", "%",
     "Emboss: how hard the relief is lit, 1 to 500 %. At 100 a hard black-to-white edge spans "
     "the whole grey range; below it the relief is softer, above it more edges reach full white "
     "and black.",
     1, 500, 1, 100, false, false},
};

// Equal samples give 128. The result is clamped before the conversion to a byte.
inline std::uint8_t relief(double k, double a, double b) {
    double v = std::round(k * (a - b)) + 128.0;
    return std::uint8_t(std::min(std::max(v, 0.0), 255.0));
}

}  // namespace

const FilterSpec EMBOSS_SPEC = {
    "emboss",
    "Emboss",
    "Stylize",
    "Raises the picture into a relief in grey, lit from one side: flat areas go mid-grey, an "
    "edge becomes a light line facing the light and a dark line behind, tinted by the edge's own "
    "colour.",
    kControls,
    101,
};

void Emboss::run(const Image& source, Image& target, const Rect& area, const Params& params) const {
    double theta = params.get("emboss_angle") * 0.017453292519943295;
    double height = params.get("emboss_height");
    // At 100 % a difference of 255·255 gives 127.5, which rounds to 128 either way: 256 clamps to
    // 255, and the opposite sign gives 0.
    double k = params.get("emboss_amount") / 100.0 / 510.0;
    double dx = height * std::cos(theta);
    // Negated because y grows downwards: at 90° B is read above the pixel and A below it.
    double dy = -height * std::sin(theta);
    auto rows = rows_mut(target, area);
    for_each(rows.size(), [&](std::size_t n) {
        RowMut row = rows[n];
        double j = double(row.y);
        for (std::uint32_t i = area.x; i < area.x + area.w; ++i) {
            std::uint8_t* out = row.pixels.data() + std::size_t(i) * 4;
            // The target starts as a copy, so a skipped pixel keeps its bytes; alpha is not
            // written for the others either.
            if (source.pixel(i, row.y)[3] == 0) continue;
            Sums A = bilinear(source, double(i) - dx, j - dy);
            Sums B = bilinear(source, double(i) + dx, j + dy);
            out[0] = relief(k, A.r, B.r);
            out[1] = relief(k, A.g, B.g);
            out[2] = relief(k, A.b, B.b);
        }
    });
}

}  // namespace kestrova::pixels
