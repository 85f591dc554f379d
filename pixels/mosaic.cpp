/*
 * Replaces each tile of a grid by its mean colour in two parallel passes. lines() gives the tile
 * boundaries on both axes; the first pass averages the tiles from source into a table, and only
 * when it has finished does the second paint the target's rows from that table.
 */
#include "pixels/mosaic.h"

#include <algorithm>
#include <cmath>

#include "pixels/parallel.h"
#include "pixels/sample.h"

namespace kestrova::pixels {

namespace {

constexpr ControlSpec kControls[] = {
    {"mosaic_cell", "Cell size", " px",
     "Mosaic: the side of a tile, in pixels, 2 to 200. 4 to 8 keeps a face recognisable, 16 and "
     "up hides it, 50 and up is colour blocks.",
     2, 200, 1, 10, true, true},
};

}  // namespace

const FilterSpec MOSAIC_SPEC = {
    "mosaic",
    "Mosaic",
    "Pixelate",
    "Turns the picture into square tiles, each the one colour of the pixels under it \u2014 the "
    "old video-game look, and the way a face or a number plate is hidden. The tiles start at the "
    "top-left of the selection (or of the layer).",
    kControls,
    0,
};

// Multiplies k by cell afresh each time, so a fractional cell doesn't drift: 10 to 20 by 2.5 gives
// 10, 12, 15, 17, 20, tiles 2 or 3 wide.
std::vector<std::uint32_t> lines(std::uint32_t start, std::uint32_t end, double cell) {
    std::vector<std::uint32_t> out;
    if (!(cell > 0.0)) {
        // A cell of 0 or below would never reach the end: one tile for the whole range.
        if (start < end) out.push_back(start);
        out.push_back(end);
        return out;
    }
    {
        for (std::uint64_t k = 0;; ++k) {
            double v = double(start) + std::floor(double(k) * cell);
            if (!(v < double(end))) break;
            out.push_back(v <= 0.0 ? 0u : std::uint32_t(v));
        }
    }
    out.push_back(end);
    return out;
}

void Mosaic::run(const Image& source, Image& target, const Rect& area, const Params& params) const {
    double q = params.get("mosaic_cell");
    // Above 1, neighbouring boundaries are at least one pixel apart, so no tile reaches box_mean
    // empty.
    if (!(q > 1.0)) return;
    std::vector<std::uint32_t> xs = lines(area.x, area.x + area.w, q);
    std::vector<std::uint32_t> ys = lines(area.y, area.y + area.h, q);
    std::size_t cols = xs.size() - 1, rows = ys.size() - 1;
    std::vector<std::uint8_t> tiles(cols * rows * 4);
    for_each(rows, [&](std::size_t r) {
        for (std::size_t k = 0; k < cols; ++k) {
            box_mean(source, xs[k], xs[k + 1], ys[r], ys[r + 1], tiles.data() + (r * cols + k) * 4);
        }
    });
    auto out_rows = rows_mut(target, area);
    for_each(out_rows.size(), [&](std::size_t i) {
        RowMut row = out_rows[i];
        // The last boundary at or before this row names its tile row: with ys = 10, 12, 15, row 12
        // finds index 2 and gets r = 1.
        std::size_t r = std::size_t(std::upper_bound(ys.begin(), ys.end(), row.y) - ys.begin()) - 1;
        for (std::size_t k = 0; k < cols; ++k) {
            const std::uint8_t* t = tiles.data() + (r * cols + k) * 4;
            std::uint8_t* p = row.pixels.data() + std::size_t(xs[k]) * 4;
            for (std::uint32_t x = xs[k]; x < xs[k + 1]; ++x, p += 4) std::copy(t, t + 4, p);
        }
    });
}

}  // namespace kestrova::pixels
