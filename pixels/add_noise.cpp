/*
 * Adds bell-shaped grain to the colour of each pixel that is not fully transparent. The random
 * numbers come from hashing the pixel's coordinates, so there is no generator state to share: rows
 * can run in parallel, in whatever order, with the same result. One draw per pixel moves all
 * channels together, and a further draw per channel adds colour.
 */
#include "pixels/add_noise.h"

#include <algorithm>
#include <cmath>

#include "pixels/parallel.h"

namespace kestrova::pixels {

namespace {

constexpr ControlSpec kControls[] = {
    {"noise_amount", "Amount", "%",
     "Add Noise: how strong the grain is, 0.1 to 100 % \u2014 its spread (standard deviation) as "
     "a share of the full 255 levels. 1 to 3 hides banding, 5 to 15 is film grain, 30 and up is "
     "static.",
     0.1, 100, 0.1, 10, false, true},
    {"noise_colour", "Colour", "%",
     "Add Noise: how coloured the grain is, 0 to 100 %. At 0 the grain is grey (red, green and "
     "blue move together); at 100 each channel moves on its own, as coloured speckle.",
     0, 100, 1, 0, false, false},
};

// XORed into the pixel's key so that each channel draws its own number.
constexpr std::uint64_t kChannelKeys[3] = {0x9e3779b97f4a7c15ull, 0x3c6ef372fe94f82aull,
                                           0xdaa66d2c7ddf743full};

}  // namespace

const FilterSpec ADD_NOISE_SPEC = {
    "add_noise",
    "Add Noise",
    "Noise",
    "Lays grain over the picture: each pixel's colour moves by a random amount from a bell "
    "curve. Amount is how strong the grain is, Colour how much of it is coloured speckle rather "
    "than grey grain. The same pixel always gets the same grain.",
    kControls,
    0,
};

// Each step can be undone, so different keys give different results; 0 stays 0.
std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Four uniform parts have variance 4/12 = 1/3 and mean 2, hence the subtraction and the factor √3.
// For z = 0 the sum is 0 and the result −2√3 ≈ −3.46.
double bell(std::uint64_t z) {
    std::uint64_t m = mix(z);
    std::uint64_t sum = (m & 0xffff) + ((m >> 16) & 0xffff) + ((m >> 32) & 0xffff) + (m >> 48);
    return (double(sum) / 65536.0 - 2.0) * 1.7320508075688772;
}

void AddNoise::run(const Image& source, Image& target, const Rect& area,
                   const Params& params) const {
    // An amount of 10 gives 25.5 levels.
    double sigma = params.get("noise_amount") / 100.0 * 255.0;
    double c = params.get("noise_colour") / 100.0;
    // The roots split the variance: sg² + sc² = sigma², so Colour changes the blend but not the
    // strength in a channel.
    double sg = std::sqrt(1.0 - c) * sigma;
    double sc = std::sqrt(c) * sigma;
    auto rows = rows_mut(target, area);
    for_each(rows.size(), [&](std::size_t i) {
        RowMut row = rows[i];
        const std::uint8_t* s = source.pixel(area.x, row.y);
        std::uint8_t* t = row.pixels.data() + std::size_t(area.x) * 4;
        for (std::uint32_t x = area.x; x < area.x + area.w; ++x, s += 4, t += 4) {
            if (s[3] == 0) continue;
            // Row in the high half, column in the low half: unique in the picture and independent
            // of the area.
            std::uint64_t key = (std::uint64_t(row.y) << 32) + x;
            double g = sg > 0.0 ? sg * bell(key) : 0.0;
            for (int ch = 0; ch < 3; ++ch) {
                double n = sc > 0.0 ? g + sc * bell(key ^ kChannelKeys[ch]) : g;
                double v = std::round(double(s[ch]) + n);
                // Clamp before converting: a double outside the byte's range has no defined
                // conversion.
                t[ch] = std::uint8_t(std::min(std::max(v, 0.0), 255.0));
            }
        }
    });
}

}  // namespace kestrova::pixels
