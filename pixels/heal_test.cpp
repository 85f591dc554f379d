// Healing: the levels, their reach and ω, the pyramid and the healed layer on small pictures.

#include "pixels/heal.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "pixels/parallel.h"

namespace kestrova::pixels {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes rgba(std::size_t n, std::array<std::uint8_t, 4> px) {
    Bytes out;
    out.reserve(n * 4);
    for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), px.begin(), px.end());
    return out;
}

// Repeatable noise from a linear congruential generator: the seed wraps modulo 2³² at each step,
// and one seed gives the same bytes on each run. The top byte is taken because the low bits of
// such a generator repeat after short periods.
Bytes noise(std::size_t n, std::uint32_t seed) {
    Bytes out(n * 4);
    for (auto& b : out) {
        seed = seed * 1664525u + 1013904223u;
        b = std::uint8_t(seed >> 24);
    }
    return out;
}

// A cover byte `value` over the square of side `side` whose top-left pixel is (x0, y0).
Bytes square(std::size_t w, std::size_t h, std::size_t x0, std::size_t y0, std::size_t side,
             std::uint8_t value = 255) {
    Bytes cover(w * h, 0);
    for (std::size_t y = y0; y < y0 + side; ++y)
        for (std::size_t x = x0; x < x0 + side; ++x) cover[y * w + x] = value;
    return cover;
}

// Reduces cover bytes to the 0 or 1 that Level::build takes, so a test can inspect the level for
// the same cover it hands to heal.
Bytes mask_of(const Bytes& cover) {
    Bytes m(cover.size());
    for (std::size_t i = 0; i < cover.size(); ++i) m[i] = cover[i] != 0;
    return m;
}

Bytes healed(std::size_t w, std::size_t h, const Bytes& dest, const Bytes& source,
             const Bytes& cover) {
    auto r = heal(w, h, dest, source, cover);
    // The macro evaluates the streamed text only when the check fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : Bytes{};
}

TEST(Heal, NothingCoveredGivesAnEmptyLayer) {
    const Bytes out = healed(7, 5, noise(35, 1), noise(35, 2), Bytes(35, 0));
    EXPECT_EQ(out, Bytes(7 * 5 * 4, 0));
}

TEST(Heal, CentreOfThreeByThreeTakesTheRingsDifference) {
    Bytes source = rgba(9, {100, 100, 100, 255});
    Bytes dest = source;
    // The four edge neighbours of pixel 4 differ by 120 − 100 = 20 in the first channel and by 0
    // in the others. The centre's correction is their mean, so it becomes 100 + 20 = 120. Corners
    // share no edge with the covered pixel and stay 0.
    for (std::size_t i : {1, 3, 5, 7}) dest[i * 4] = 120;
    Bytes cover(9, 0);
    cover[4] = 255;
    const Bytes out = healed(3, 3, dest, source, cover);
    const Bytes want = {0,   0,   0,   0, 120, 100, 100, 0,   0,   0,   0,   0,
                        120, 100, 100, 0, 120, 100, 100, 255, 120, 100, 100, 0,
                        0,   0,   0,   0, 120, 100, 100, 0,   0,   0,   0,   0};
    EXPECT_EQ(out, want);
}

TEST(Heal, SingleCoveredPixelIsSourcePlusTheMeanDifferenceOfItsNeighbours) {
    // Pixel 15 is column 3 of row 2, off the outermost rows and columns, so it is unknown rather
    // than fixed, with 9, 14, 16 and 21 as its ring.
    const std::size_t w = 6, h = 5, at = 2 * w + 3;
    const Bytes dest = noise(w * h, 7), source = noise(w * h, 8);
    Bytes cover(w * h, 0);
    cover[at] = 9;
    Level level = Level::build(w, h, mask_of(cover));
    EXPECT_EQ(level.reach(), 1u);
    EXPECT_EQ(level.fixed, (std::vector<std::size_t>{at - w, at - 1, at + 1, at + w}));
    const Bytes out = healed(w, h, dest, source, cover);
    for (std::size_t i = 0; i < w * h; ++i) {
        SCOPED_TRACE(i);
        const bool ring = i == at - w || i == at - 1 || i == at + 1 || i == at + w;
        if (i == at) {
            for (std::size_t c = 0; c < 3; ++c) {
                double mean = 0;
                for (std::size_t n : {at - w, at - 1, at + 1, at + w})
                    mean += (double(dest[n * 4 + c]) - double(source[n * 4 + c])) / 4;
                const double want = std::clamp(double(source[i * 4 + c]) + mean, 0.0, 255.0);
                // The 0.5 allows for rounding to a byte, the 1e-3 for what the iteration leaves
                // unsolved.
                EXPECT_NEAR(out[i * 4 + c], want, 0.5 + 1e-3);
            }
            EXPECT_EQ(out[i * 4 + 3], 9);
        } else if (ring) {
            EXPECT_EQ(out[i * 4 + 0], dest[i * 4 + 0]);
            EXPECT_EQ(out[i * 4 + 1], dest[i * 4 + 1]);
            EXPECT_EQ(out[i * 4 + 2], dest[i * 4 + 2]);
            EXPECT_EQ(out[i * 4 + 3], 0);
        } else {
            EXPECT_EQ(out[i * 4 + 0] | out[i * 4 + 1] | out[i * 4 + 2] | out[i * 4 + 3], 0);
        }
    }
}

// dest = source makes every difference 0, on the direct path and through the pyramid alike.
TEST(Heal, DestEqualToSourceGivesExactlyDest) {
    // Side 5 has reach 3 and side 60 has reach 30, so the two rounds fall on either side of
    // kPyramidReach.
    for (std::size_t side : {5, 60}) {
        SCOPED_TRACE(side);
        const std::size_t w = 150, h = 90;
        const Bytes picture = noise(w * h, 3);
        Bytes cover = square(w, h, 20, 10, side, 200);
        cover[0] = 17;  // a covered corner pixel is fixed
        Level level = Level::build(w, h, mask_of(cover));
        EXPECT_EQ(level.reach() >= kPyramidReach, side == 60);
        const Bytes out = healed(w, h, picture, picture, cover);
        for (std::size_t i = 0; i < w * h; ++i) {
            if (level.state[i] == kOutside) continue;
            ASSERT_EQ(out[i * 4 + 0], picture[i * 4 + 0]) << i;
            ASSERT_EQ(out[i * 4 + 1], picture[i * 4 + 1]) << i;
            ASSERT_EQ(out[i * 4 + 2], picture[i * 4 + 2]) << i;
            ASSERT_EQ(out[i * 4 + 3], cover[i]) << i;
        }
    }
}

TEST(Heal, SquaresOf31And33ReachSixteenAndSeventeen) {
    const std::size_t w = 80, h = 70;
    // The centre of a square of odd side n is (n + 1) / 2 steps from the ring: 16 for 31 and 17
    // for 33, the last reach below kPyramidReach and the first at it.
    EXPECT_EQ(Level::build(w, h, mask_of(square(w, h, 10, 10, 31))).reach(), 16u);
    EXPECT_EQ(Level::build(w, h, mask_of(square(w, h, 10, 10, 33))).reach(), 17u);
    // A 64 × 64 picture never gets a coarser level, whatever the reach.
    Level small = Level::build(64, 64, mask_of(square(64, 64, 2, 2, 60)));
    EXPECT_GE(small.reach(), kPyramidReach);
    EXPECT_TRUE(pyramid(small, LevelData(64 * 64 * 3, 0.0f)).empty());
    // Nothing unknown still reaches 1.
    EXPECT_EQ(Level::build(4, 4, Bytes(16, 0)).reach(), 1u);
}

TEST(Heal, PyramidOfThousandBySixHundred) {
    const std::size_t w = 1000, h = 600;
    Level full = Level::build(w, h, mask_of(square(w, h, 100, 100, 300)));
    const auto levels = pyramid(full, LevelData(w * h * 3, 0.0f));
    std::vector<std::pair<std::size_t, std::size_t>> sizes;
    for (const auto& [level, data] : levels) {
        sizes.emplace_back(level.width, level.height);
        EXPECT_EQ(data.size(), level.width * level.height * 3);
    }
    EXPECT_EQ(sizes, (std::vector<std::pair<std::size_t, std::size_t>>{
                         {500, 300}, {250, 150}, {125, 75}, {63, 38}}));
}

TEST(Heal, CoarserLevelOrsTheMaskAndAveragesTheData) {
    // 3 × 3: the right column and bottom row become blocks of two and one pixels.
    Bytes mask = {0, 0, 1, 0, 0, 0, 0, 0, 0};
    LevelData data(27);
    for (std::size_t i = 0; i < 9; ++i)
        for (std::size_t c = 0; c < 3; ++c) data[i * 3 + c] = float(i * 10 + c);
    const auto [coarse, cdata] = coarser(Level::build(3, 3, mask), data);
    ASSERT_EQ(coarse.width, 2u);
    ASSERT_EQ(coarse.height, 2u);
    EXPECT_EQ(coarse.mask, (Bytes{0, 1, 0, 0}));
    // Blocks {0,1,3,4}, {2,5}, {6,7}, {8}.
    EXPECT_FLOAT_EQ(cdata[0], 20.0f);
    // Edge blocks average just the pixels they have: channel 1 of {2,5} is (21 + 51) / 2 = 36, and
    // channel 2 of {6,7} is (62 + 72) / 2 = 67.
    EXPECT_FLOAT_EQ(cdata[3 + 1], 36.0f);
    EXPECT_FLOAT_EQ(cdata[6 + 2], 67.0f);
    EXPECT_FLOAT_EQ(cdata[9], 80.0f);
}

// The rows fit 3 × reach + 10 iterations and ω = 2 / (1 + sin(π / (2 × reach + 2))): reach 2 gives
// 16 and 2 / 1.5 = 1.3333334. ω is compared exactly, so even reordered float arithmetic can fail
// this test.
TEST(Heal, IterationsAndOmegaFollowTheReach) {
    const std::vector<std::tuple<std::uint32_t, std::uint32_t, float>> table = {
        {1, 13, 1.1715729f},  {2, 16, 1.3333334f},  {4, 22, 1.5278641f},  {8, 34, 1.7040882f},
        {16, 58, 1.8310518f}, {17, 61, 1.8396628f}, {32, 106, 1.9091586f}};
    for (const auto& [reach, iterations, omega] : table) {
        EXPECT_EQ(exact_iterations(reach), iterations) << reach;
        EXPECT_EQ(exact_omega(reach), omega) << reach;
    }
}

TEST(Heal, BorderPixelsAreFixedOnceAndOneRowPicturesKeepDest) {
    // In a picture one row high each pixel lies on the border, so nothing is unknown. Pixel 2 is
    // uncovered and touches both 1 and 3, yet it is listed once, ahead of the covered pixels.
    Level row = Level::build(4, 1, Bytes{1, 1, 0, 1});
    EXPECT_EQ(row.fixed, (std::vector<std::size_t>{2, 0, 1, 3}));
    EXPECT_TRUE(row.red.empty());
    EXPECT_TRUE(row.black.empty());

    const Bytes dest = noise(4, 11), source = noise(4, 12);
    const Bytes out = healed(4, 1, dest, source, Bytes{1, 255, 0, 40});
    for (std::size_t i = 0; i < 4; ++i) {
        // A fixed pixel's correction is dest − source itself, so adding it to source gives dest
        // back.
        for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(out[i * 4 + c], dest[i * 4 + c]);
    }
    EXPECT_EQ(out[3], 1);
    EXPECT_EQ(out[7], 255);
    EXPECT_EQ(out[11], 0);
    EXPECT_EQ(out[15], 40);
}

// Differences that grow linearly across the picture are their own membrane: the solution inside
// a cover far from its edge (the pyramid path) lands on the plane.
TEST(Heal, LinearDifferenceIsReproducedThroughThePyramid) {
    const std::size_t w = 160, h = 120;
    Bytes source = rgba(w * h, {60, 60, 60, 255});
    Bytes dest = source;
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            dest[(y * w + x) * 4 + 0] = std::uint8_t(60 + x);
            // Integer halves make a staircase rather than a true slope, which the tolerance of 2
            // below leaves room for. The first channel climbs to 60 + 159 = 219 and still fits a
            // byte; the second has no difference and must come out exact.
            dest[(y * w + x) * 4 + 2] = std::uint8_t(60 + y / 2);
        }
    const Bytes cover = square(w, h, 20, 15, 90);
    ASSERT_GE(Level::build(w, h, mask_of(cover)).reach(), kPyramidReach);
    const Bytes out = healed(w, h, dest, source, cover);
    for (std::size_t y = 15; y < 105; ++y)
        for (std::size_t x = 20; x < 110; ++x) {
            const std::size_t i = (y * w + x) * 4;
            ASSERT_NEAR(out[i + 0], dest[i + 0], 2) << x << "," << y;
            ASSERT_EQ(out[i + 1], 60) << x << "," << y;
            ASSERT_NEAR(out[i + 2], dest[i + 2], 2) << x << "," << y;
        }
}

TEST(Heal, SameBytesOnOneThreadAndOnMany) {
    const std::size_t w = 130, h = 100;
    const Bytes dest = noise(w * h, 21), source = noise(w * h, 22);
    Bytes cover = square(w, h, 10, 10, 70, 128);
    // Side 70 gives reach 35, so the comparison runs through the pyramid, and pixel 5 on the top
    // row adds a covered border pixel.
    cover[5] = 3;
    Bytes one;
    {
        ThreadLimit limit(1);
        one = healed(w, h, dest, source, cover);
    }
    EXPECT_EQ(healed(w, h, dest, source, cover), one);
}

TEST(Heal, SizesThatDisagreeAreRefusedInOrder) {
    // The UTF-8 bytes of ×, kept as a separate string because a hex escape runs on through any hex
    // digits after it, so a following 3 would be read as part of it.
    const std::string x = "\xC3\x97";
    const Bytes four(4 * 6 - 1, 0), six(6, 0);
    // All three sizes are wrong here and dest is the one named; the next two calls each put one
    // more input right.
    EXPECT_EQ(heal(2, 3, four, Bytes(1), Bytes(1)).error(), "dest is 2" + x + "3 RGBA");
    EXPECT_EQ(heal(2, 3, Bytes(24), Bytes(23), Bytes(1)).error(), "source is 2" + x + "3 RGBA");
    EXPECT_EQ(heal(2, 3, Bytes(24), Bytes(24), Bytes(5)).error(), "cover is 2" + x + "3 bytes");
    // 2³² × 2³² × 4 wraps to 0 in 64 bits: empty inputs must not pass for such a picture.
    const std::size_t big = std::size_t(1) << 32;
    EXPECT_EQ(heal(big, big, {}, {}, {}).error(), "dest is 4294967296" + x + "4294967296 RGBA");
    // 2³² × 2³⁰ is 2⁶² and still fits in 64 bits; it wraps only at the factor 4, so checking width
    // × height alone would miss it.
    EXPECT_EQ(heal(big, big / 4, Bytes{}, Bytes{}, Bytes{}).error(),
              "dest is 4294967296" + x + "1073741824 RGBA");
}

}  // namespace
}  // namespace kestrova::pixels
