#include "pixels/gaussian_blur.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <sys/mman.h>

#include "pixels/gaussian.h"
#include "pixels/parallel.h"

namespace kestrova::pixels {

namespace {

constexpr ControlSpec kControls[] = {
    {"blur_radius", "Radius", " px",
     "Gaussian Blur: how wide the bell is, in pixels (its standard deviation), 0.1 to 250; a "
     "pixel reads about three times that each way. 1 to 3 smooths grain, 5 to 20 softens a "
     "face, 50 and up melts the picture into colour.",
     0.1, 250, 0.1, 5, true, true},
};

inline std::uint16_t to_cell(float v) {
    return std::uint16_t(std::min(std::max(v + 0.5f, 0.0f), 65535.0f));
}

typedef float v4f __attribute__((vector_size(16)));
typedef std::int32_t v4i __attribute__((vector_size(16)));

// One blurred premultiplied sample back to a straight RGBA pixel: alpha = a / 255 and each
// colour = c × (255 / a), each plus 0.5, limited to 0..255, integer part; all in f32.
inline void unpremultiply(const Sample& s, std::uint8_t* out) {
    float a = s.v[3];
    if (a <= 0.0f) {
        std::memset(out, 0, 4);
        return;
    }
    float k = 255.0f / a;
    v4f v;
    std::memcpy(&v, s.v, sizeof v);
    v4f scaled = v * v4f{k, k, k, 0.0f};
    scaled[3] = a / 255.0f;
    scaled = scaled + 0.5f;
    scaled = scaled < 0.0f ? v4f{} : scaled;
    scaled = scaled > 255.0f ? v4f{} + 255.0f : scaled;
    v4i q = __builtin_convertvector(scaled, v4i);
    for (int ch = 0; ch < 4; ++ch) out[ch] = std::uint8_t(q[ch]);
}

// The intermediate cells. Large buffers ask for huge pages: the columns pass walks down the
// rows with a stride of the area's width, and with small pages nearly every row is another
// page-table walk.
class CellBuffer {
  public:
    explicit CellBuffer(std::size_t count) {
        std::size_t bytes = count * sizeof(std::uint16_t);
        constexpr std::size_t kHuge = std::size_t(2) << 20;
        if (bytes >= kHuge) {
            std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
            data_ = static_cast<std::uint16_t*>(std::aligned_alloc(kHuge, rounded));
            if (data_ != nullptr) ::madvise(data_, rounded, MADV_HUGEPAGE);
        } else {
            data_ = static_cast<std::uint16_t*>(std::malloc(std::max<std::size_t>(bytes, 1)));
        }
        if (data_ == nullptr) throw std::bad_alloc();
    }
    ~CellBuffer() { std::free(data_); }
    CellBuffer(const CellBuffer&) = delete;
    CellBuffer& operator=(const CellBuffer&) = delete;
    std::uint16_t* get() const { return data_; }

  private:
    std::uint16_t* data_ = nullptr;
};

}  // namespace

const FilterSpec GAUSSIAN_BLUR_SPEC = {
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
    const Gaussian g = Gaussian::for_sigma(sigma);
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
    CellBuffer cells(ext_h * w * 4);

    // Rows go through the blur four at a time and a column block's columns all at once, as
    // interleaved lines, so that the dependent operations of one line overlap with the
    // others'; each line is blurred exactly as alone. Which rows share a work item does not
    // change any byte.
    constexpr std::size_t kRowsTogether = 4;
    struct RowState {
        std::vector<Sample> in, out;
        Scratch scratch;
    };
    std::size_t row_items = (ext_h + kRowsTogether - 1) / kRowsTogether;
    for_each_with(
        row_items,
        [&] {
            return RowState{std::vector<Sample>(ext_w * kRowsTogether),
                            std::vector<Sample>(ext_w * kRowsTogether),
                            {}};
        },
        [&](RowState& st, std::size_t item) {
            std::size_t j0 = item * kRowsTogether;
            std::size_t K = std::min(kRowsTogether, ext_h - j0);
            for (std::size_t k = 0; k < K; ++k) {
                const std::uint8_t* p = source.pixel(x0, y0 + std::uint32_t(j0 + k));
                Sample* line = st.in.data() + k;
                for (std::size_t i = 0; i < ext_w; ++i, p += 4) {
                    unsigned a = p[3];
                    line[i * K] =
                        Sample{{float(p[0] * a), float(p[1] * a), float(p[2] * a), float(255 * a)}};
                }
            }
            g.apply_lines(Lines{st.in.data(), st.out.data(), ext_w, K}, st.scratch);
            for (std::size_t k = 0; k < K; ++k) {
                std::uint16_t* out = cells.get() + (j0 + k) * w * 4;
                const Sample* line = st.out.data() + left * K + k;
                for (std::size_t i = 0; i < w; ++i) {
                    const float* v = line[i * K].v;
                    for (int c = 0; c < 4; ++c) out[i * 4 + c] = to_cell(v[c]);
                }
            }
        });

    struct ColumnState {
        std::vector<Sample> in, out;
        Scratch scratch;
    };
    auto blocks = target.column_blocks_mut(area);
    for_each_with(
        blocks.size(),
        [&] {
            return ColumnState{std::vector<Sample>(kBlockColumns * ext_h),
                               std::vector<Sample>(kBlockColumns * ext_h),
                               {}};
        },
        [&](ColumnState& st, std::size_t b) {
            ColumnBlockMut block = blocks[b];
            std::size_t c0 = block.first_column() - area.x;
            std::size_t K = block.end_column() - block.first_column();
            // Column c of the block is line c: the block's cells of one row are one step of
            // all its lines.
            // Each step is a short piece of a row far from the last one, which the hardware
            // does not foresee: ask for the rows a few steps ahead.
            constexpr std::size_t kAhead = 12;
            for (std::size_t j = 0; j < ext_h; ++j) {
                const std::uint16_t* in = cells.get() + (j * w + c0) * 4;
                if (j + kAhead < ext_h) {
                    const std::uint16_t* next = in + kAhead * w * 4;
                    __builtin_prefetch(next);
                    __builtin_prefetch(next + 32);
                }
                Sample* step = st.in.data() + j * K;
                for (std::size_t c = 0; c < K; ++c, in += 4) {
                    step[c] = Sample{{float(in[0]), float(in[1]), float(in[2]), float(in[3])}};
                }
            }
            g.apply_lines(Lines{st.in.data(), st.out.data(), ext_h, K}, st.scratch);
            for (std::uint32_t j = 0; j < area.h; ++j) {
                std::uint8_t* out = block.row(area.y + j).data();
                if (j + kAhead < area.h) {
                    std::uint8_t* next = out + kAhead * std::size_t(target.width) * 4;
                    __builtin_prefetch(next, 1);
                    __builtin_prefetch(next + K * 4 - 1, 1);
                }
                const Sample* step = st.out.data() + (top + j) * K;
                for (std::size_t c = 0; c < K; ++c, out += 4) unpremultiply(step[c], out);
            }
        });
}

void GaussianBlur::run(const Image& source, Image& target, const Rect& area,
                       const Params& params) const {
    blur_area(source, target, area, params.get("blur_radius"));
}

}  // namespace kestrova::pixels
