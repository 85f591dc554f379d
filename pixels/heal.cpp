/*
 * Fits source into dest over the covered pixels: it finds a smooth field of dest − source
 * differences, pinned around the cover, and adds it to source. heal checks the sizes, sorts the
 * pixels into a Level and measures how far the unknown ones lie from the pinned ones. A short
 * distance is solved directly; a long one goes through a pyramid of halved levels, solving the
 * coarsest and using each solution to start the next finer level. The three colours never mix and
 * run as separate jobs, which only read the shared levels.
 */
#include "pixels/heal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "pixels/image.h"
#include "pixels/parallel.h"

namespace kestrova::pixels {
namespace {

// A refinement starts from the coarse solution, which is already close: a few sweeps at a mild
// ω remove what interpolation could not know.
constexpr std::uint32_t kRefineIterations = 16;
constexpr float kRefineOmega = 1.25f;
// A level whose longer side is this or more gets a coarser level below it.
constexpr std::size_t kCoarsenFrom = 65;

using Solution = std::array<std::vector<float>, 3>;

std::string sides(std::size_t width, std::size_t height) {
    return std::to_string(width) + "\xC3\x97" + std::to_string(height);
}

// The coarse solution of one channel interpolated at the fine pixel (x, y), in single precision
// and in the order written, so every run gives the same start.
float interpolate(const std::vector<float>& s, std::size_t cw, std::size_t ch, std::size_t x,
                  std::size_t y) {
    // Pixel centres are aligned between the levels: fine x = 3 lands on 1.25, a quarter of the way
    // from coarse column 1 to 2. Fine x = 0 gives −0.25, which is clamped to 0.
    const float cx = std::min(std::max((float(x) + 0.5f) * 0.5f - 0.5f, 0.0f), float(cw - 1));
    const float cy = std::min(std::max((float(y) + 0.5f) * 0.5f - 0.5f, 0.0f), float(ch - 1));
    const auto x0 = std::size_t(std::floor(cx));
    const auto y0 = std::size_t(std::floor(cy));
    // On the last coarse column both neighbours are the same one, which keeps the read inside the
    // array.
    const std::size_t x1 = std::min(x0 + 1, cw - 1);
    const std::size_t y1 = std::min(y0 + 1, ch - 1);
    const float fx = cx - float(x0);
    const float fy = cy - float(y0);
    auto at = [&](std::size_t px, std::size_t py) { return s[py * cw + px]; };
    const float top = at(x1, y0) * fx + at(x0, y0) * (1.0f - fx);
    const float bottom = (1.0f - fx) * at(x0, y1) + fx * at(x1, y1);
    return (1.0f - fy) * top + fy * bottom;
}

// One channel of a fine level started from the coarse solution and its own fixed data, then
// swept a few times.
std::vector<float> refine(const Level& fine, const LevelData& data, const Level& coarse,
                          const std::vector<float>& coarse_solution, int channel) {
    std::vector<float> values(fine.width * fine.height, 0.0f);
    for (const auto* list : {&fine.red, &fine.black}) {
        for (std::size_t i : *list) {
            values[i] = interpolate(coarse_solution, coarse.width, coarse.height, i % fine.width,
                                    i / fine.width);
        }
    }
    // Pinned pixels take this level's own data, not the interpolated values. The sweeps read them
    // but never change them, so they must be set first.
    for (std::size_t f : fine.fixed) values[f] = data[f * 3 + std::size_t(channel)];
    fine.sweep(values, kRefineIterations, kRefineOmega);
    return values;
}

// The three channels of one stage as three jobs; each writes only its own array.
template <class Solve>
Solution per_channel(Solve solve) {
    Solution out;
    for_each(3, [&](std::size_t c) { out[c] = solve(int(c)); });
    return out;
}

// The reach has to be that of this same level, since it sets both the number of sweeps and ω.
Solution solve_flat(const Level& level, const LevelData& data, std::uint32_t reach) {
    return per_channel([&](int c) {
        std::vector<float> values(level.width * level.height, 0.0f);
        level.solve_exact(values, data, c, reach);
        return values;
    });
}

}  // namespace

// Sorts the pixels so that each unknown one has four neighbours inside the picture, all of them
// unknown or fixed; sweep relies on this. The state starts as a copy of the mask, so the mask's 0
// and 1 must match kOutside and kUnknown. The mask itself is kept unchanged because coarser needs
// the cover without the pinning.
Level Level::build(std::size_t width, std::size_t height, std::vector<std::uint8_t> mask) {
    Level level;
    level.width = width;
    level.height = height;
    level.state = mask;
    level.mask = std::move(mask);
    const auto& m = level.mask;
    // The ring: uncovered pixels next to a covered one.
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const std::size_t i = y * width + x;
            if (m[i] != 0) continue;
            // Only the four direct neighbours count, as those are the ones sweep reads; a pixel
            // touching the cover at a corner stays outside.
            if ((x > 0 && m[i - 1] != 0) || (x + 1 < width && m[i + 1] != 0) ||
                (y > 0 && m[i - width] != 0) || (y + 1 < height && m[i + width] != 0)) {
                level.fixed.push_back(i);
            }
        }
    }
    for (std::size_t f : level.fixed) level.state[f] = kFixed;
    // Covered pixels on the picture's border have no neighbour beyond it: they keep dest.
    auto border = [&](std::size_t i) {
        // Besides skipping uncovered pixels, this keeps a corner, which both loops below visit,
        // from entering the fixed list twice and weighing double in the starting mean.
        if (level.state[i] != kUnknown) return;
        level.state[i] = kFixed;
        level.fixed.push_back(i);
    };
    for (std::size_t x = 0; x < width; ++x) {
        border(x);
        border((height - 1) * width + x);
    }
    for (std::size_t y = 0; y < height; ++y) {
        border(y * width);
        border(y * width + width - 1);
    }
    // The unknown pixels are split like a chessboard. No red pixel has a red neighbour, nor a
    // black one a black, so the order within a list does not affect the result.
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const std::size_t i = y * width + x;
            if (level.state[i] != kUnknown) continue;
            ((x + y) % 2 == 0 ? level.red : level.black).push_back(i);
        }
    }
    return level;
}

// Counts the steps from the fixed pixels to the farthest unknown one by a breadth-first walk that
// starts from all fixed pixels at once. A 3 × 3 block of unknown pixels inside a fixed ring gives
// 2, for its centre. A level with no unknown pixels gives 1.
std::uint32_t Level::reach() const {
    constexpr std::uint32_t kUnreached = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> distance(width * height, kUnreached);
    std::vector<std::size_t> queue(fixed.begin(), fixed.end());
    queue.reserve(queue.size() + red.size() + black.size());
    for (std::size_t f : fixed) distance[f] = 0;
    std::uint32_t farthest = 0;
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::size_t i = queue[head];
        const std::size_t x = i % width;
        const std::size_t y = i / width;
        const std::uint32_t next = distance[i] + 1;
        auto visit = [&](std::size_t j) {
            // The distance is set when a pixel is queued, so each enters the queue once and the
            // reserved size suffices.
            if (state[j] != kUnknown || distance[j] != kUnreached) return;
            distance[j] = next;
            farthest = std::max(farthest, next);
            queue.push_back(j);
        };
        if (x > 0) visit(i - 1);
        if (x + 1 < width) visit(i + 1);
        if (y > 0) visit(i - width);
        if (y + 1 < height) visit(i + width);
    }
    return std::max<std::uint32_t>(farthest, 1);
}

// Over-relaxation in place: each unknown pixel moves past the average of its neighbours by the
// factor ω. With old 10, average 14 and ω = 1.25 it becomes 15. Black pixels already see the red
// values of the same iteration. There are no bounds checks, because build keeps unknown pixels off
// the border.
void Level::sweep(std::span<float> values, std::uint32_t iterations, float omega) const {
    float* v = values.data();
    const std::size_t w = width;
    for (std::uint32_t it = 0; it < iterations; ++it) {
        for (const auto* list : {&red, &black}) {
            for (std::size_t i : *list) {
                const float old = v[i];
                // The order of the additions is part of the result: f32 sums grouped differently
                // can round differently.
                const float average = (((v[i - 1] + v[i + 1]) + v[i - w]) + v[i + w]) * 0.25f;
                v[i] = (average - old) * omega + old;
            }
        }
    }
}

// The sweeps grow in step with the reach, as a value travels only a short way in each: reach 20
// takes 70.
std::uint32_t exact_iterations(std::uint32_t reach) {
    return 3 * reach + 10;
}

// ω rises with the reach towards 2, the limit for over-relaxation to converge: about 1.17 for
// reach 1 and 1.86 for reach 20.
float exact_omega(std::uint32_t reach) {
    return float(2.0 / (std::sin(std::numbers::pi / (2.0 * double(reach) + 2.0)) + 1.0));
}

void Level::solve_exact(std::span<float> values, std::span<const float> data, int channel,
                        std::uint32_t reach) const {
    float sum = 0.0f;
    for (std::size_t f : fixed) {
        values[f] = data[f * 3 + std::size_t(channel)];
        sum += values[f];
    }
    // Starting from the mean of the pinned values leaves only the deviations from it to spread
    // inwards. With nothing pinned there is nothing unknown either, and the test avoids dividing
    // by zero.
    const float mean = fixed.empty() ? 0.0f : sum / float(fixed.size());
    for (std::size_t i : red) values[i] = mean;
    for (std::size_t i : black) values[i] = mean;
    sweep(values, exact_iterations(reach), exact_omega(reach));
}

std::pair<Level, LevelData> coarser(const Level& fine, const LevelData& data) {
    const std::size_t w = fine.width;
    const std::size_t h = fine.height;
    // Halving rounds up so that an odd last column or row keeps a cell of its own: 65 becomes 33.
    const std::size_t cw = w - w / 2;
    const std::size_t ch = h - h / 2;
    std::vector<std::uint8_t> mask(cw * ch, 0);
    LevelData coarse(cw * ch * 3, 0.0f);
    for (std::size_t cy = 0; cy < ch; ++cy) {
        for (std::size_t cx = 0; cx < cw; ++cx) {
            std::uint8_t covered = 0;
            std::array<float, 3> sum{0.0f, 0.0f, 0.0f};
            std::size_t count = 0;
            for (std::size_t y = 2 * cy; y < std::min(2 * cy + 2, h); ++y) {
                for (std::size_t x = 2 * cx; x < std::min(2 * cx + 2, w); ++x) {
                    const std::size_t i = y * w + x;
                    // One covered pixel covers the whole cell. An uncovered cell therefore
                    // averages uncovered pixels only, and no difference from under the cover gets
                    // into the ring.
                    covered |= fine.mask[i];
                    for (std::size_t c = 0; c < 3; ++c) sum[c] += data[i * 3 + c];
                    ++count;
                }
            }
            const std::size_t j = cy * cw + cx;
            mask[j] = covered != 0 ? 1 : 0;
            // Cells at an odd edge hold two pixels or one, so the divisor is the actual count, not
            // 4.
            for (std::size_t c = 0; c < 3; ++c) coarse[j * 3 + c] = sum[c] / float(count);
        }
    }
    return {Level::build(cw, ch, std::move(mask)), std::move(coarse)};
}

// The full level is not in the result: a longer side of 200 gives levels of 100 and 50, and one
// below 65 gives an empty list.
std::vector<std::pair<Level, LevelData>> pyramid(const Level& full, const LevelData& data) {
    std::vector<std::pair<Level, LevelData>> levels;
    const Level* level = &full;
    const LevelData* level_data = &data;
    while (std::max(level->width, level->height) >= kCoarsenFrom) {
        // The coarser level is complete before push_back may move the older ones; the pointers are
        // then taken afresh, since a move leaves the old ones dangling.
        levels.push_back(coarser(*level, *level_data));
        level = &levels.back().first;
        level_data = &levels.back().second;
    }
    return levels;
}

std::expected<std::vector<std::uint8_t>, std::string> heal(std::size_t width, std::size_t height,
                                                           std::span<const std::uint8_t> dest,
                                                           std::span<const std::uint8_t> source,
                                                           std::span<const std::uint8_t> cover) {
    // The products in 128 bits: sides whose product wraps must not pass for a short body.
    const unsigned __int128 pixels = static_cast<unsigned __int128>(width) * height;
    if (dest.size() != pixels * 4)
        return std::unexpected("dest is " + sides(width, height) + " RGBA");
    if (source.size() != dest.size())
        return std::unexpected("source is " + sides(width, height) + " RGBA");
    if (cover.size() != pixels)
        return std::unexpected("cover is " + sides(width, height) + " bytes");

    const std::size_t n = cover.size();
    std::vector<std::uint8_t> mask(n);
    for (std::size_t i = 0; i < n; ++i) mask[i] = cover[i] != 0 ? 1 : 0;
    const Level full = Level::build(width, height, std::move(mask));
    LevelData data(n * 3);
    // The unknown is the difference, not the colour, so the detail of source survives. Where dest
    // is 120 and source 100 around the whole cover, the field is 20 throughout and a covered
    // source value of 90 becomes 110.
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < 3; ++c)
            data[i * 3 + c] = float(dest[i * 4 + c]) - float(source[i * 4 + c]);
    }

    const std::uint32_t reach = full.reach();
    Solution solution;
    if (reach < kPyramidReach) {
        solution = solve_flat(full, data, reach);
    } else {
        auto levels = pyramid(full, data);
        if (levels.empty()) {
            solution = solve_flat(full, data, reach);
        } else {
            const Level& coarsest = levels.back().first;
            solution = solve_flat(coarsest, levels.back().second, coarsest.reach());
            // With two levels, k = 1 refines levels[1] onto levels[0], and k = 0 refines levels[0]
            // onto the full level. The test comes before the decrement, so the unsigned counter
            // stops after 0.
            for (std::size_t k = levels.size(); k-- > 0;) {
                const Level& coarse = levels[k].first;
                const Level& fine = k == 0 ? full : levels[k - 1].first;
                const LevelData& fine_data = k == 0 ? data : levels[k - 1].second;
                // The jobs read the old solution while the new one is built, so it needs its own
                // storage until the stage ends.
                const Solution previous = std::move(solution);
                solution = per_channel(
                    [&](int c) { return refine(fine, fine_data, coarse, previous[c], c); });
            }
        }
    }

    std::vector<std::uint8_t> out(n * 4, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // Pixels outside keep four zero bytes, so with no cover the whole result is zero.
        if (full.state[i] == kOutside) continue;
        for (std::size_t c = 0; c < 3; ++c) {
            // Source plus field can leave the byte range, and converting such a float would be
            // undefined, hence the clamp before the cast.
            const float v = std::nearbyint(float(source[i * 4 + c]) + solution[c][i]);
            out[i * 4 + c] = std::uint8_t(std::clamp(v, 0.0f, 255.0f));
        }
        // The solver treats any nonzero cover as full; its strength returns only here, as alpha.
        // Ring pixels carry the colour of dest with alpha 0.
        out[i * 4 + 3] = cover[i];
    }
    return out;
}

}  // namespace kestrova::pixels
