#include "pixels/gaussian_blur.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "pixels/gaussian.h"
#include "pixels/parallel.h"

namespace kestrova_pixels::gaussian_blur {

namespace {

using gaussian::Sample;

constexpr filter::ControlSpec kControls[] = {
    {"blur_radius", "Radius", " px",
     "Gaussian Blur: how wide the bell is, in pixels (its standard deviation), 0.1 to 250; a "
     "pixel reads about three times that each way. 1 to 3 smooths grain, 5 to 20 softens a "
     "face, 50 and up melts the picture into colour.",
     0.1, 250, 0.1, 5, true, true},
};

inline std::uint16_t to_cell(float v) {
    return std::uint16_t(std::min(std::max(v + 0.5f, 0.0f), 65535.0f));
}

inline std::uint8_t to_byte(float v) {
    return std::uint8_t(std::min(std::max(v, 0.0f), 255.0f));
}

}  // namespace

const filter::FilterSpec SPEC = {
    "gaussian_blur",
    "Gaussian Blur",
    "Blur",
    "Softens the picture: every pixel becomes a weighted mean of its neighbours, the nearest "
    "weighing most, falling off like a bell \u2014 a lens out of focus. Inside a selection the "
    "edge takes its neighbours from outside it, so the blur runs on past the edge, not into a "
    "frame.",
    kControls,
    750,
};

void blur_area(const Image& source, Image& target, const Rect& area, double sigma) {
    if (sigma < 0.025) return;
    const gaussian::Gaussian g = gaussian::Gaussian::for_sigma(sigma);
    std::size_t reach = g.reach();
    std::uint32_t R = reach > 0xffffffffu ? 0xffffffffu : std::uint32_t(reach);
    std::uint32_t left = std::min(area.x, R);
    std::uint32_t top = std::min(area.y, R);
    std::uint32_t right = std::min(source.width - area.x - area.w, R);
    std::uint32_t bottom = std::min(source.height - area.y - area.h, R);
    std::size_t ext_w = std::size_t(left) + area.w + right;
    std::size_t ext_h = std::size_t(top) + area.h + bottom;
    std::uint32_t x0 = area.x - left;
    std::uint32_t y0 = area.y - top;
    std::size_t w = area.w;

    // Every cell is written by the rows pass before the columns pass reads it, so the buffer
    // needs no clearing.
    auto cells = std::make_unique_for_overwrite<std::uint16_t[]>(ext_h * w * 4);

    struct RowState {
        std::vector<Sample> line;
        gaussian::Scratch scratch;
    };
    par::for_each_with(
        ext_h,
        [&] {
            return RowState{std::vector<Sample>(ext_w), {}};
        },
        [&](RowState& st, std::size_t j) {
            const std::uint8_t* p = source.pixel(x0, y0 + std::uint32_t(j));
            Sample* line = st.line.data();
            for (std::size_t i = 0; i < ext_w; ++i, p += 4) {
                unsigned a = p[3];
                line[i] =
                    Sample{{float(p[0] * a), float(p[1] * a), float(p[2] * a), float(255 * a)}};
            }
            g.apply(st.line, st.scratch);
            std::uint16_t* out = cells.get() + j * w * 4;
            for (std::size_t i = 0; i < w; ++i) {
                const float* v = line[left + i].v;
                for (int k = 0; k < 4; ++k) out[i * 4 + k] = to_cell(v[k]);
            }
        });

    struct ColumnState {
        std::vector<Sample> columns;
        gaussian::Scratch scratch;
    };
    auto blocks = target.column_blocks_mut(area);
    par::for_each_with(
        blocks.size(),
        [&] {
            return ColumnState{std::vector<Sample>(kBlockColumns * ext_h), {}};
        },
        [&](ColumnState& st, std::size_t b) {
            ColumnBlockMut block = blocks[b];
            std::size_t c0 = block.first_column() - area.x;
            std::size_t n = block.end_column() - block.first_column();
            for (std::size_t j = 0; j < ext_h; ++j) {
                const std::uint16_t* in = cells.get() + (j * w + c0) * 4;
                for (std::size_t c = 0; c < n; ++c, in += 4) {
                    st.columns[c * ext_h + j] =
                        Sample{{float(in[0]), float(in[1]), float(in[2]), float(in[3])}};
                }
            }
            for (std::size_t c = 0; c < n; ++c) {
                g.apply(std::span<Sample>(st.columns.data() + c * ext_h, ext_h), st.scratch);
            }
            for (std::uint32_t j = 0; j < area.h; ++j) {
                std::uint8_t* out = block.row(area.y + j).data();
                for (std::size_t c = 0; c < n; ++c, out += 4) {
                    const float* v = st.columns[c * ext_h + top + j].v;
                    float a = v[3];
                    if (a <= 0.0f) {
                        out[0] = out[1] = out[2] = out[3] = 0;
                        continue;
                    }
                    float k = 255.0f / a;
                    out[3] = to_byte(a / 255.0f + 0.5f);
                    for (int ch = 0; ch < 3; ++ch) out[ch] = to_byte(v[ch] * k + 0.5f);
                }
            }
        });
}

void GaussianBlur::run(const Image& source, Image& target, const Rect& area,
                       const filter::Params& params) const {
    blur_area(source, target, area, params.get("blur_radius"));
}

}  // namespace kestrova_pixels::gaussian_blur
