/*
 * Swirls the picture inside the oval that fits the area by working backwards: each output pixel is
 * rotated about the centre to find where in source its colour comes from. run() tabulates the
 * rotation against distance from the centre, then fills bands of the target in parallel, with more
 * samples where the swirl shears hardest. Pixels outside the oval are not written, so target must
 * already hold them.
 */
#include "pixels/twirl.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "pixels/parallel.h"
#include "pixels/sample.h"

namespace kestrova::pixels {

namespace {

constexpr ControlSpec kControls[] = {
    {"twirl_angle", "Angle", "\u00b0",
     "Twirl: how far the centre turns, in degrees, -999 to 999; above 0 clockwise, below "
     "anticlockwise. 50 is a gentle swirl, 300 and up a whirlpool.",
     -999, 999, 1, 50, false, false},
};

constexpr std::uint32_t kRunColumns = 64;
// The lookup in pixel writes this size out as 65536.0, so the two must change together.
constexpr std::size_t kTurns = 65536;

inline std::uint8_t to_byte(double v) {
    return std::uint8_t(std::min(std::max(v, 0.0), 255.0));
}

}  // namespace

const FilterSpec TWIRL_SPEC = {
    "twirl",
    "Twirl",
    "Distort",
    "Swirls the picture round the middle of the selection (or of the layer): most at the centre, "
    "not at all at the edge of the oval that fits inside it.",
    kControls,
    0,
};

void Twirl::run(const Image& source, Image& target, const Rect& area, const Params& params) const {
    double angle = params.get("twirl_angle");
    if (angle == 0.0) return;
    double theta = angle * 0.017453292519943295;
    double cx = double(area.x) + double(area.w) / 2, cy = double(area.y) + double(area.h) / 2;
    double rx = double(area.w) / 2, ry = double(area.h) / 2;
    std::vector<double> tc(kTurns + 1), ts(kTurns + 1);
    for (std::size_t k = 0; k <= kTurns; ++k) {
        double t = 1.0 - double(k) / double(kTurns);
        // Negative because this turns the place read, not the picture. The turn fades with the
        // square: halfway out at angle 50 it is a quarter, 12.5 degrees.
        double phi = -theta * (t * t);
        tc[k] = std::cos(phi);
        ts[k] = std::sin(phi);
    }
    double spin = 2.0 * std::fabs(theta);

    auto pixel = [&](std::uint32_t i, std::uint32_t j, double u, double v, std::uint8_t* out) {
        double S = std::sqrt(u * u + v * v);
        if (!(S < 1.0)) return;
        // How far the source slides sideways per step outwards, 2·|theta|·S·(1 − S). Angle 300 at
        // S = 0.5 gives about 2.6, so 3 × 3 samples; angle 50 peaks near 0.44 and takes one.
        double z = spin * S * (1.0 - S);
        int n = z <= 1.0 ? 1 : (z <= 2.0 ? 2 : 3);
        double sr = 0, sg = 0, sb = 0, sa = 0;
        for (int q = 0; q < n; ++q) {
            double vq = (double(j) + (q + 0.5) / n - cy) / ry;
            for (int p = 0; p < n; ++p) {
                double up = (double(i) + (p + 0.5) / n - cx) / rx;
                double Sp = std::sqrt(up * up + vq * vq);
                // Samples of a rim pixel can fall outside the oval; the last entry, a turn of
                // zero, serves them.
                std::size_t idx = std::min<std::size_t>(std::size_t(Sp * 65536.0 + 0.5), kTurns);
                double c = tc[idx], s = ts[idx];
                // bilinear() puts pixel centres on whole numbers, hence the 0.5.
                double sx = cx + (up * c - vq * s) * rx - 0.5;
                double sy = cy + (up * s + vq * c) * ry - 0.5;
                Sums got = bilinear(source, sx, sy);
                sr += got.r;
                sg += got.g;
                sb += got.b;
                sa += got.a;
            }
        }
        out[3] = to_byte(sa / double(n * n) + 0.5);
        if (sa <= 0.0) {
            out[0] = out[1] = out[2] = 0;
        } else {
            out[0] = to_byte(sr / sa + 0.5);
            out[1] = to_byte(sg / sa + 0.5);
            out[2] = to_byte(sb / sa + 0.5);
        }
    };

    auto bands = target.bands_mut(area);
    std::int64_t area_end = std::int64_t(area.x) + area.w;
    for_each(bands.size(), [&](std::size_t b) {
        BandMut band = bands[b];
        // All rows of the band are done for up to 64 columns before moving right.
        for (std::int64_t run = area.x; run < area_end; run += kRunColumns) {
            std::int64_t run_end = std::min<std::int64_t>(run + kRunColumns, area_end);
            for (std::uint32_t r = 0; r < band.rows; ++r) {
                std::uint32_t j = band.y + r;
                double v = (double(j) + 0.5 - cy) / ry;
                // Also keeps the square root below real.
                if (v * v >= 1.0) continue;
                // Only the columns the oval covers in this row; the bounds save work only.
                double half = rx * std::sqrt(1.0 - v * v);
                std::int64_t lo = std::max<std::int64_t>(
                    run, std::max<std::int64_t>(area.x, std::int64_t(std::floor(cx - half - 0.5))));
                std::int64_t hi = std::min<std::int64_t>(
                    run_end,
                    std::min<std::int64_t>(area_end, std::int64_t(std::ceil(cx + half + 0.5))));
                std::uint8_t* row = band.row(r).data();
                for (std::int64_t i = lo; i < hi; ++i) {
                    double u = (double(i) + 0.5 - cx) / rx;
                    pixel(std::uint32_t(i), j, u, v, row + std::size_t(i) * 4);
                }
            }
        }
    });
}

}  // namespace kestrova::pixels
