#pragma once

// Healing: a region of a picture repaired from a source picture under a cover mask. Every
// covered pixel gets the source's colour plus a smooth correction, the membrane through the
// differences dest − source fixed on the pixels that border the cover, so the result keeps the
// source's detail and meets dest at the cover's edge without a seam. Each colour channel is
// solved on its own by red-black over-relaxation, directly when the cover is thin and on a
// pyramid of coarser levels when its inside lies far from its edge.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::pixels {

// A pixel's role in one level's problem.
enum : std::uint8_t { kOutside = 0, kUnknown = 1, kFixed = 2 };

// One resolution of the problem.
struct Level {
    std::vector<std::uint8_t> mask;   // 1 where covered
    std::vector<std::uint8_t> state;  // kOutside, kUnknown or kFixed
    std::vector<std::size_t> fixed;   // the ring around the cover, then covered border pixels
    std::vector<std::size_t> red;     // unknown pixels with x + y even, row-major
    std::vector<std::size_t> black;   // unknown pixels with x + y odd, row-major
    std::size_t width = 0;
    std::size_t height = 0;

    // Takes the mask (one byte per pixel, 0 or 1). Unknown pixels never lie on the outermost
    // rows or columns, so each has all four neighbours, none of them outside.
    static Level build(std::size_t width, std::size_t height, std::vector<std::uint8_t> mask);

    // Neighbour steps from the farthest unknown pixel to the nearest fixed one; at least 1.
    std::uint32_t reach() const;

    // `iterations` over-relaxation sweeps in place, red pixels then black ones.
    void sweep(std::span<float> values, std::uint32_t iterations, float omega) const;

    // One channel of `data` (three floats per pixel) solved from a flat start at the mean of
    // the fixed values, with the sweep count and ω chosen from the reach.
    void solve_exact(std::span<float> values, std::span<const float> data, int channel,
                     std::uint32_t reach) const;
};

// A level's data: the three colour channels per pixel.
using LevelData = std::vector<float>;

// The iterations and ω of a solve from a flat start at this reach.
std::uint32_t exact_iterations(std::uint32_t reach);
float exact_omega(std::uint32_t reach);

// The level with both sides halved (rounded up): the mask by OR over each 2 × 2 block of the
// fine mask, the data by the block's mean.
std::pair<Level, LevelData> coarser(const Level& fine, const LevelData& data);

// The coarser levels below a full-size one, made while the current longer side is 65 or more;
// empty when both sides are already at most 64.
std::vector<std::pair<Level, LevelData>> pyramid(const Level& full, const LevelData& data);

// The reach from which the coarse-to-fine path is taken.
inline constexpr std::uint32_t kPyramidReach = 17;

// The healed layer: 4 × width × height RGBA bytes, covered pixels and the ring around them with
// colour and the cover byte as alpha, every other pixel 0. Fails only when a size disagrees with
// width × height ("dest is {}×{} RGBA", "source is {}×{} RGBA", "cover is {}×{} bytes").
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> heal(
    std::size_t width, std::size_t height, std::span<const std::uint8_t> dest,
    std::span<const std::uint8_t> source, std::span<const std::uint8_t> cover);

}  // namespace kestrova::pixels
