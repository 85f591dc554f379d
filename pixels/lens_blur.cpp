/*
 * Blurs an area by averaging the light under a disc, with colour weighted by alpha. disc() first
 * turns the radius into one span per row; run() then turns source bytes into linear float light,
 * adds those spans through add_disc_row and converts the sums back to bytes. The target is cut
 * into bands shared among workers, each band into strips of columns and each strip into blocks of
 * rows, and every worker has its own light buffer and accumulator. Since neighbours are read from
 * source while target is being written, the two must not share pixels.
 */
#include "pixels/lens_blur.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "pixels/parallel.h"
#include "pixels/simd.h"

namespace kestrova::pixels {

namespace {

constexpr ControlSpec kControls[] = {
    {"lens_radius", "Radius", " px",
     "Lens Blur: the radius of the disc every pixel is spread over, in pixels, 1 to 100 \u2014 "
     "the size of a bokeh ball. 3 to 8 is a soft background, 15 to 40 a portrait lens wide "
     "open, 60 and up a dream.",
     1, 100, 0.5, 10, true, true},
    {"lens_brightness", "Brightness", "%",
     "Lens Blur: how much more light the highlights count, 0 to 100 %. 0 blurs evenly; 30 to 70 "
     "makes the pixels at or above Threshold bloom into bright bokeh; 100 counts them thirteen "
     "times.",
     0, 100, 1, 0, false, false},
    {"lens_threshold", "Threshold", " levels",
     "Lens Blur: how bright a pixel must be (0 to 255 levels) to count as a highlight. 255 only "
     "pure white, 230 to 250 the glints of a photo, lower takes in more of the picture.",
     0, 255, 1, 255, false, false},
};

constexpr std::uint32_t kBlockRows = 8;
constexpr std::uint32_t kStripColumns = 1024;

// Linear red, green and blue, already multiplied by alpha and the highlight gain, then alpha
// without the gain. The 16-byte size and alignment match one v4f.
struct alignas(16) Light {
    float v[4];
};

typedef float v4f __attribute__((vector_size(16)));

[[gnu::always_inline]] inline v4f ld(const Light& l) {
    v4f v;
    __builtin_memcpy(&v, l.v, sizeof v);
    return v;
}

// One disc row added into one output row of a strip. `row` is the light buffer row, whose
// column c + R + 1 is the centre of output column c; the window over the full pixels is a
// running sum (add the entering sample, then take away the leaving one) and the two rim
// pixels are added to it before both go into the accumulator.
[[gnu::always_inline]] inline void add_disc_row_body(const Light* row, std::size_t cols,
                                                     std::uint32_t R, std::uint32_t o, float frac,
                                                     Light* acc) {
    // lo points at the leftmost full pixel of output column 0. With R = 3 and o = 2 it is row + 2,
    // so the window covers samples 2 to 6 around the centre at 4, and the rim samples are 1 and 7.
    const Light* lo = row + (R + 1 - o);
    v4f win = ld(lo[0]);
    for (std::uint32_t k = 1; k <= 2 * o; ++k) win = win + ld(lo[k]);
    for (std::size_t c = 0; c < cols; ++c) {
        if (c > 0) win = (win + ld(lo[c + 2 * o])) - ld(lo[c - 1]);
        v4f rim = frac * (ld(row[c + R - o]) + ld(row[c + R + o + 2]));
        v4f a = ld(acc[c]) + (win + rim);
        __builtin_memcpy(acc[c].v, &a, sizeof a);
    }
}

KESTROVA_PIXELS_DISPATCH(add_disc_row, add_disc_row_body,
                         (const Light* row, std::size_t cols, std::uint32_t R, std::uint32_t o,
                          float frac, Light* acc),
                         (row, cols, R, o, frac, acc))

}  // namespace

const FilterSpec LENS_BLUR_SPEC = {
    "lens_blur",
    "Lens Blur",
    "Blur",
    "Blurs as a camera lens out of focus does: every pixel spread evenly over a disc, in light "
    "rather than in paint, so a point of light becomes a round bokeh ball with a crisp rim. "
    "Specular highlights (Brightness, Threshold) make the brightest pixels count more light, so "
    "glints and lamps bloom.",
    kControls,
    101,
};

// Cuts the disc into rows by Pythagoras: half is the half-width at offset dy, its whole part
// becomes o and the remainder the rim weight. For rho = 1.5 the radius is 2; the rows at ±2 are
// absent (2.25 − 4 < 0), those at ±1 have half ≈ 1.118 and weigh about 3.236 each, the middle one
// weighs 4, and total is about 10.47.
Disc disc(double rho) {
    // Far beyond any picture; keeps R and the offsets in 32 bits for absurd preview scales.
    rho = std::min(rho, 1e6);
    double rc = std::ceil(rho);
    Disc d{rc > 0 ? std::uint32_t(rc) : 0u, {}, 0.0};
    d.rows.resize(std::size_t(2) * d.radius + 1);
    for (std::int64_t dy = -std::int64_t(d.radius); dy <= std::int64_t(d.radius); ++dy) {
        double q = rho * rho - double(dy) * double(dy);
        DiscRow& row = d.rows[std::size_t(dy + d.radius)];
        row.present = q >= 0.0;
        if (!row.present) continue;
        double half = std::sqrt(q);
        double o = std::floor(half);
        row.o = std::uint32_t(o);
        row.frac = float(half - o);
        // Uses frac after its rounding to float, so the total matches the weights add_disc_row
        // applies.
        d.total += double(2 * std::uint64_t(row.o) + 1) + 2.0 * double(row.frac);
    }
    return d;
}

void LensBlur::run(const Image& source, Image& target, const Rect& area,
                   const Params& params) const {
    double rho = params.get("lens_radius");
    float beta = float(params.get("lens_brightness") / 100.0);
    float tau = float(params.get("lens_threshold"));
    // Written as a negation so that NaN also returns here, leaving target untouched.
    if (!(rho >= 0.5)) return;
    const Disc d = disc(rho);
    const std::uint32_t R = d.radius;
    const double T = d.total;
    const std::vector<DiscRow>& rows = d.rows;

    float dec[256];
    for (int i = 0; i < 256; ++i) {
        double v = double(i) / 255.0;
        dec[i] = float(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
    // The reverse table, from linear light to an sRGB byte. It has 16385 entries so that a share
    // of exactly 1.0 has its own slot, 16384; a share of 0.5 reads slot 8192 and gives 188.
    std::vector<std::uint8_t> enc(16385);
    for (int i = 0; i <= 16384; ++i) {
        double v = double(i) / 16384.0;
        double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
        enc[i] = std::uint8_t(std::min(std::max(255.0 * e + 0.5, 0.0), 255.0));
    }

    // Source column for each light column, clamped so that the picture's edge pixels repeat
    // outwards. The margin is R + 1 on both sides because the widest row's rim can lie one pixel
    // beyond R.
    std::size_t map_len = std::size_t(area.w) + 2 * std::size_t(R) + 2;
    std::vector<std::uint32_t> map(map_len);
    for (std::size_t j = 0; j < map_len; ++j) {
        std::int64_t c = std::int64_t(area.x) - (std::int64_t(R) + 1) + std::int64_t(j);
        map[j] = std::uint32_t(std::clamp<std::int64_t>(c, 0, source.width - 1));
    }

    auto light = [&](const std::uint8_t* p) {
        if (p[3] == 0) return Light{{0, 0, 0, 0}};
        float alpha = float(p[3]) / 255.0f;
        float k = 1.0f;
        if (beta > 0.0f) {
            float Y = 0.2126f * float(p[0]) + 0.7152f * float(p[1]) + 0.0722f * float(p[2]);
            // A smooth ramp over the 12 levels below tau: the gain is 1 at tau − 12 and full from
            // tau up. With tau = 255 and beta = 0.5, a grey of 249 gives t = 0.5 and k = 1 + 6 ×
            // 0.5 = 4.
            float t = std::min(std::max((Y - tau + 12.0f) / 12.0f, 0.0f), 1.0f);
            k = 1.0f + 12.0f * beta * (t * t) * (3.0f - 2.0f * t);
        }
        return Light{{dec[p[0]] * k * alpha, dec[p[1]] * k * alpha, dec[p[2]] * k * alpha, alpha}};
    };

    struct State {
        std::vector<Light> buffer;
        std::vector<Light> acc;
    };
    auto bands = target.bands_mut(area);
    for_each_with(
        bands.size(),
        [&] {
            return State{{}, std::vector<Light>(std::size_t(kBlockRows) * kStripColumns)};
        },
        [&](State& st, std::size_t b) {
            BandMut band = bands[b];
            // Buffer row i holds picture row band.y + i − R, so disc row k of output row r0 + r is
            // simply buffer row r0 + r + k.
            std::size_t buf_rows = std::size_t(band.rows) + 2 * std::size_t(R);
            for (std::uint32_t s0 = 0; s0 < area.w; s0 += kStripColumns) {
                std::uint32_t sw = std::min(kStripColumns, area.w - s0);
                // The light of this strip's columns only: the buffer stays bounded by the
                // strip width, whatever the area's width.
                std::size_t buf_cols = std::size_t(sw) + 2 * std::size_t(R) + 2;
                if (st.buffer.size() < buf_cols * buf_rows) st.buffer.resize(buf_cols * buf_rows);
                for (std::size_t i = 0; i < buf_rows; ++i) {
                    std::int64_t sy = std::int64_t(band.y) + std::int64_t(i) - std::int64_t(R);
                    std::uint32_t row =
                        std::uint32_t(std::clamp<std::int64_t>(sy, 0, source.height - 1));
                    const std::uint8_t* src = source.pixel(0, row);
                    Light* out = st.buffer.data() + i * buf_cols;
                    for (std::size_t j = 0; j < buf_cols; ++j) {
                        out[j] = light(src + std::size_t(map[s0 + j]) * 4);
                    }
                }
                for (std::uint32_t r0 = 0; r0 < band.rows; r0 += kBlockRows) {
                    std::uint32_t nr = std::min(kBlockRows, band.rows - r0);
                    // add_disc_row adds to what is there, so each block must start from zero.
                    std::fill(st.acc.begin(), st.acc.end(), Light{{0, 0, 0, 0}});
                    for (std::uint32_t r = 0; r < nr; ++r) {
                        Light* acc = st.acc.data() + std::size_t(r) * kStripColumns;
                        for (std::size_t k = 0; k < rows.size(); ++k) {
                            if (!rows[k].present) continue;
                            const Light* brow = st.buffer.data() + (r0 + r + k) * buf_cols;
                            add_disc_row(brow, sw, R, rows[k].o, rows[k].frac, acc);
                        }
                    }
                    for (std::uint32_t r = 0; r < nr; ++r) {
                        const Light* acc = st.acc.data() + std::size_t(r) * kStripColumns;
                        std::uint8_t* out =
                            band.row(r0 + r).data() + (std::size_t(area.x) + s0) * 4;
                        for (std::uint32_t c = 0; c < sw; ++c, out += 4) {
                            double Aa = acc[c].v[3];
                            double P = Aa / T * 255.0;
                            // Also keeps the division by Aa below away from zero and from the
                            // small residue that float running sums can leave.
                            if (P < 0.5) {
                                out[0] = out[1] = out[2] = out[3] = 0;
                                continue;
                            }
                            for (int ch = 0; ch < 3; ++ch) {
                                // Dividing by the alpha sum rather than T keeps transparent
                                // neighbours from darkening the colour. The highlight gain raises
                                // only the colour sums, so the quotient can pass 1 and is clamped.
                                double share =
                                    std::min(std::max(double(acc[c].v[ch]) / Aa, 0.0), 1.0);
                                out[ch] = enc[std::size_t(share * 16384.0 + 0.5)];
                            }
                            out[3] = std::uint8_t(std::min(std::max(P + 0.5, 0.0), 255.0));
                        }
                    }
                }
            }
        });
}

}  // namespace kestrova::pixels
