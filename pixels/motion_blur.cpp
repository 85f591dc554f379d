/*
 * Averages the pixels along a slanted line through each output pixel, at a cost per pixel that
 * doesn't grow with the line's length. run() picks the axis the line mostly follows, then walks
 * sheared lines along it, where the shift on the other axis is a rounded offset. Each line keeps
 * integer sums over a sliding window, and two fractional end pixels are added on top. Lines run in
 * parallel, reading source while target is written, so the two must not share pixels.
 */
#include "pixels/motion_blur.h"

#include <algorithm>
#include <cmath>

#include "pixels/parallel.h"

namespace kestrova::pixels {

namespace {

constexpr ControlSpec kControls[] = {
    {"motion_angle", "Angle", "\u00b0",
     "Motion Blur: the direction of the movement, in degrees, -90 to 90; 0 along the picture "
     "(left-right), 90 up and down, 45 rising to the right.",
     -90, 90, 1, 0, false, false},
    {"motion_distance", "Distance", " px",
     "Motion Blur: how long the streak is, in pixels, 1 to 1000. 5 to 15 is a hand's shake, 30 "
     "to 100 a passing car, 200 and up speed lines.",
     1, 1000, 1, 20, true, true},
};

}  // namespace

const FilterSpec MOTION_BLUR_SPEC = {
    "motion_blur",
    "Motion Blur",
    "Blur",
    "Streaks the picture as if it moved while the shutter was open: every pixel becomes the mean "
    "of a straight line through it, Distance long, at Angle. The streak runs both ways from each "
    "pixel.",
    kControls,
    501,
};

void MotionBlur::run(const Image& source, Image& target, const Rect& area,
                     const Params& params) const {
    double d = params.get("motion_distance");
    double theta = params.get("motion_angle") * 0.017453292519943295;
    if (!(d >= 0.05)) return;
    double s = std::sin(theta), c = std::cos(theta);
    // Stepping along the longer component keeps |slope| at 1 or less and e well away from zero.
    // The minus signs are there because rows count downwards: at 45 degrees slope is about −1, one
    // row up for each column to the right.
    bool vertical = std::fabs(s) > std::fabs(c);
    double e = vertical ? -s : c;
    double g = vertical ? c : -s;
    double slope = g / e;
    // Half the streak, projected on the major axis, less half of the centre pixel. Distance 20 at
    // angle 0 gives h = 9.5: nine full pixels each way, ends weighted 0.5, total 20.
    double h = std::max(std::fabs(e) * d * 0.5 - 0.5, 0.0);
    double mf = std::floor(h);
    double frac = h - mf;
    double total = 2.0 * mf + 1.0 + 2.0 * frac;
    // Converting a double beyond 64 bits is undefined; no resolved distance comes near it.
    std::int64_t m = mf >= 1e12 ? std::int64_t(1e12) : std::int64_t(mf);

    std::int64_t a0 = vertical ? area.y : area.x;
    std::int64_t a1 = a0 + (vertical ? area.h : area.w);
    std::int64_t b0 = vertical ? area.x : area.y;
    std::int64_t b1 = b0 + (vertical ? area.w : area.h);
    std::int64_t major_len = vertical ? source.height : source.width;
    std::int64_t minor_len = vertical ? source.width : source.height;
    auto off = [&](std::int64_t t) { return std::int64_t(std::round(double(t) * slope)); };
    std::int64_t o_first = off(a0), o_last = off(a1 - 1);
    // off() is monotonic, so its values at the two ends bound the lines that can touch the area.
    std::int64_t r0 = b0 - std::max(o_first, o_last);
    std::int64_t r1 = b1 - std::min(o_first, o_last);

    auto P = [&](std::int64_t t, std::int64_t u) -> const std::uint8_t* {
        std::uint32_t tt = std::uint32_t(std::clamp<std::int64_t>(t, 0, major_len - 1));
        std::uint32_t uu = std::uint32_t(std::clamp<std::int64_t>(u, 0, minor_len - 1));
        return vertical ? source.pixel(uu, tt) : source.pixel(tt, uu);
    };

    // Each line r of the sheared picture computes exactly the pixels that land in the area once
    // sheared back, (t, r + off(t)), and writes them straight to their place in the target.
    // Every area pixel belongs to one line only, so the lines write disjoint pixels and no
    // sheared buffer is kept.
    std::uint8_t* out_base = target.data.data();
    std::size_t width = target.width;
    for_each(std::size_t(r1 - r0), [&](std::size_t li) {
        std::int64_t r = r0 + std::int64_t(li);
        // Integers make add and remove exact, so the sums don't drift along the line.
        std::uint64_t SA = 0, SC[3] = {0, 0, 0};
        auto add = [&](const std::uint8_t* p) {
            std::uint64_t a = p[3];
            SA += a;
            SC[0] += p[0] * a;
            SC[1] += p[1] * a;
            SC[2] += p[2] * a;
        };
        auto remove = [&](const std::uint8_t* p) {
            std::uint64_t a = p[3];
            SA -= a;
            SC[0] -= p[0] * a;
            SC[1] -= p[1] * a;
            SC[2] -= p[2] * a;
        };
        for (std::int64_t q = a0 - m; q <= a0 + m; ++q) add(P(q, r + off(q)));
        for (std::int64_t t = a0; t < a1; ++t) {
            std::int64_t u = r + off(t);
            if (u >= b0 && u < b1) {
                const std::uint8_t* L = P(t - m - 1, r + off(t - m - 1));
                const std::uint8_t* Q = P(t + m + 1, r + off(t + m + 1));
                std::uint8_t* out = vertical ? out_base + (std::size_t(t) * width + u) * 4
                                             : out_base + (std::size_t(u) * width + t) * 4;
                double Aw = 255.0 * double(SA) + 255.0 * frac * (double(L[3]) + double(Q[3]));
                if (Aw <= 0.0) {
                    out[0] = out[1] = out[2] = out[3] = 0;
                } else {
                    // Colour divides by the alpha sum, alpha by the full weight. With Distance 2
                    // at angle 0, an opaque pixel between transparent ones keeps its colour and
                    // gets alpha 128.
                    for (int ch = 0; ch < 3; ++ch) {
                        double ends =
                            double(L[ch] * unsigned(L[3])) + double(Q[ch] * unsigned(Q[3]));
                        double v = (double(SC[ch]) + frac * ends) * 255.0 / Aw + 0.5;
                        out[ch] = std::uint8_t(std::min(std::max(v, 0.0), 255.0));
                    }
                    double a = Aw / 255.0 / total + 0.5;
                    out[3] = std::uint8_t(std::min(std::max(a, 0.0), 255.0));
                }
            }
            // Runs for pixels outside the area too, as the window has to be right when the line
            // enters it.
            add(P(t + m + 1, r + off(t + m + 1)));
            remove(P(t - m, r + off(t - m)));
        }
    });
}

}  // namespace kestrova::pixels
