#pragma once

// Reading a picture between pixel centres (pixel (i, j) has its centre at the point (i, j)),
// and over boxes of whole pixels.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "pixels/image.h"

namespace kestrova::pixels {

// Alpha-weighted colour sums and the weighted alpha over the four neighbours of a point.
struct Sums {
    double r = 0, g = 0, b = 0, a = 0;
};

// Points outside the picture read the nearest edge pixels.
inline Sums bilinear(const Image& image, double sx, double sy) {
    double fx0 = std::floor(sx), fy0 = std::floor(sy);
    double fx = sx - fx0, fy = sy - fy0;
    double max_x = double(image.width) - 1, max_y = double(image.height) - 1;
    auto clampd = [](double v, double hi) { return v < 0 ? 0.0 : (v > hi ? hi : v); };
    // Clamped in double: a far point must not overflow an integer conversion.
    std::uint32_t xa = std::uint32_t(clampd(fx0, max_x)),
                  xb = std::uint32_t(clampd(fx0 + 1, max_x));
    std::uint32_t ya = std::uint32_t(clampd(fy0, max_y)),
                  yb = std::uint32_t(clampd(fy0 + 1, max_y));
    const std::uint8_t* p[4] = {image.pixel(xa, ya), image.pixel(xb, ya), image.pixel(xa, yb),
                                image.pixel(xb, yb)};
    const double w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
    Sums s;
    for (int k = 0; k < 4; ++k) {
        double wa = w[k] * double(p[k][3]);
        s.r += wa * double(p[k][0]);
        s.g += wa * double(p[k][1]);
        s.b += wa * double(p[k][2]);
        s.a += wa;
    }
    return s;
}

// The mean of the pixels in columns [x0, x1) and rows [y0, y1), none of them empty, written to
// `out`: each colour weighted by alpha and rounded, alpha the rounded plain mean; all four 0
// where every pixel is transparent.
inline void box_mean(const Image& image, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0,
                     std::uint32_t y1, std::uint8_t* out) {
    std::uint64_t A = 0, S[3] = {0, 0, 0};
    for (std::uint32_t y = y0; y < y1; ++y) {
        const std::uint8_t* p = image.pixel(x0, y);
        for (std::uint32_t x = x0; x < x1; ++x, p += 4) {
            std::uint64_t a = p[3];
            A += a;
            S[0] += p[0] * a;
            S[1] += p[1] * a;
            S[2] += p[2] * a;
        }
    }
    if (A == 0) {
        out[0] = out[1] = out[2] = out[3] = 0;
        return;
    }
    std::uint64_t n = std::uint64_t(y1 - y0) * (x1 - x0);
    for (int k = 0; k < 3; ++k) out[k] = std::uint8_t((S[k] + A / 2) / A);
    out[3] = std::uint8_t((A + n / 2) / n);
}

}  // namespace kestrova::pixels
