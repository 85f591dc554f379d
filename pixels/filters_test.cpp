// Behaviour of the eight filters through the runner, on small pictures.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pixels/add_noise.h"
#include "pixels/filter.h"
#include "pixels/lens_blur.h"
#include "pixels/mosaic.h"
#include "pixels/parallel.h"

namespace kestrova::pixels {
namespace {

using Values = std::map<std::string, double>;
using Px = std::array<std::uint8_t, 4>;

// Repeats the same four bytes for each pixel. The vector always has w · h · 4 bytes, so the result
// of from_vec is used unchecked.
Image filled(std::uint32_t w, std::uint32_t h, Px px) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i)
        bytes.insert(bytes.end(), px.begin(), px.end());
    return std::move(*Image::from_vec(w, h, std::move(bytes)));
}

// A picture of pseudo-random bytes, some pixels fully transparent, some opaque.
Image noisy(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(std::size_t(w) * h * 4);
    std::uint32_t s = seed;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A linear congruential step that relies on unsigned wrap-around. The byte is taken from
        // the top because the low bits of such a generator repeat after short periods.
        s = s * 1664525u + 1013904223u;
        bytes[i] = std::uint8_t(s >> 24);
        // Alpha below 30 becomes 0 and above 200 becomes 255, so about 12 % of the pixels are
        // clear and 21 % opaque. The rest keep a partial alpha from 30 to 200.
        if (i % 4 == 3) {
            if (bytes[i] < 30)
                bytes[i] = 0;
            else if (bytes[i] > 200)
                bytes[i] = 255;
        }
    }
    return std::move(*Image::from_vec(w, h, std::move(bytes)));
}

// Returns a copy of the pixel, so two pictures can be compared and printed pixel by pixel.
Px at(const Image& img, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = img.pixel(x, y);
    return {p[0], p[1], p[2], p[3]};
}

void set(Image& img, std::uint32_t x, std::uint32_t y, Px px) {
    std::copy(px.begin(), px.end(), img.pixel(x, y));
}

// Runs a filter that is expected to succeed. On an error it records the failure with its message
// and hands back a copy of the source, so the calling test can go on without touching a missing
// picture.
Image run(const char* id, const Image& src, Rect area, Values values, double scale = 1) {
    auto out = run_at(id, src, area, values, scale);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    return out ? std::move(*out) : src.clone();
}

Rect whole(const Image& img) {
    return {0, 0, img.width, img.height};
}

// Settings that make every filter do visible work on a small picture.
const std::map<std::string, Values> kBusy = {
    {"gaussian_blur", {{"blur_radius", 2.5}}},
    {"lens_blur", {{"lens_radius", 3.5}, {"lens_brightness", 60}, {"lens_threshold", 200}}},
    {"motion_blur", {{"motion_angle", 33}, {"motion_distance", 9}}},
    {"twirl", {{"twirl_angle", 400}}},
    {"add_noise", {{"noise_amount", 20}, {"noise_colour", 40}}},
    {"mosaic", {{"mosaic_cell", 3.5}}},
    {"unsharp_mask", {{"sharpen_amount", 180}, {"sharpen_radius", 4}, {"sharpen_threshold", 2}}},
    {"emboss", {{"emboss_angle", 60}, {"emboss_height", 2.5}, {"emboss_amount", 150}}},
};

TEST(EveryFilter, LeavesThePixelsOutsideItsAreaUnchanged) {
    const Image src = noisy(61, 47, 7);
    // One area inside the picture, one over the full height at the left, one that ends in the
    // bottom right corner (40 + 21 = 61, 30 + 17 = 47) and one a single row high on the last line.
    const Rect areas[] = {{9, 7, 30, 25}, {0, 0, 20, 47}, {40, 30, 21, 17}, {5, 46, 50, 1}};
    for (const Filter* f : catalogue()) {
        std::string id(f->spec().id);
        // The defaults and the busy settings are both tried. A catalogue entry without busy
        // settings makes at() throw, so a new filter cannot be missed silently.
        for (const Values& values : {Values{}, kBusy.at(id)}) {
            for (const Rect& area : areas) {
                Image out = run(id.c_str(), src, area, values);
                std::size_t changed_inside = 0;
                for (std::uint32_t y = 0; y < src.height; ++y)
                    for (std::uint32_t x = 0; x < src.width; ++x) {
                        bool inside = x >= area.x && x < area.x + area.w && y >= area.y &&
                                      y < area.y + area.h;
                        if (!inside) {
                            // An assertion rather than an expectation: one stray write tends to
                            // come with many, and the first position is enough.
                            ASSERT_EQ(at(out, x, y), at(src, x, y))
                                << id << " " << area.debug() << " changed " << x << "," << y;
                        } else if (at(out, x, y) != at(src, x, y)) {
                            ++changed_inside;
                        }
                    }
                // The property means something only if the filter did work inside.
                EXPECT_GT(changed_inside, 0u) << id << " " << area.debug();
            }
        }
    }
}

TEST(EveryFilter, GivesTheSameBytesOnOneThreadAndOnEight) {
    // Wide enough for two lens strips, tall enough for several bands and column blocks.
    const Image src = noisy(1100, 70, 99);
    // Starts off zero in both directions, so a mix-up of area and picture coordinates would show.
    // Its 1090 columns exceed 1024.
    const Rect area{3, 2, 1090, 66};
    for (const Filter* f : catalogue()) {
        std::string id(f->spec().id);
        std::vector<std::uint8_t> one, eight;
        {
            // Each limit lives in its own block, so the first is destroyed before the second is
            // created.
            ThreadLimit limit(1);
            one = run(id.c_str(), src, area, kBusy.at(id)).data;
        }
        {
            ThreadLimit limit(8);
            eight = run(id.c_str(), src, area, kBusy.at(id)).data;
        }
        EXPECT_TRUE(one == eight) << id;
    }
}

TEST(EveryFilter, SettingsThatResolveToNothingLeaveThePicture) {
    // No transparent pixels: a box of one pixel at full weight still turns a transparent pixel
    // into (0, 0, 0, 0), as every blur does.
    Image src = noisy(40, 30, 3);
    // Setting the lowest bit lifts alpha 0 to 1 and leaves 255 alone, so partial alphas stay in
    // the test.
    for (std::size_t i = 3; i < src.data.size(); i += 4) src.data[i] |= 1;
    struct Case {
        const char* id;
        Values values;
        double scale;
    };
    // Clamping happens before scaling, so a length can get below its minimum only through the
    // scale: the blur radius becomes 0.1 × 0.2 = 0.02. A mosaic cell of 2 × 0.5 = 1 makes each
    // pixel its own tile.
    const Case cases[] = {
        {"gaussian_blur", {{"blur_radius", 0.1}}, 0.2},  // σ 0.02
        {"unsharp_mask", {{"sharpen_radius", 0.1}}, 0.2},
        {"lens_blur", {{"lens_radius", 1}}, 0.4},  // ρ 0.4
        {"motion_blur", {{"motion_distance", 1}}, 0.04},
        {"motion_blur", {{"motion_distance", 1}, {"motion_angle", 0}}, 1},  // h = 0, total 1
        {"mosaic", {{"mosaic_cell", 2}}, 0.5},                              // cell 1
        {"twirl", {{"twirl_angle", 0}}, 1},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(run(c.id, src, whole(src), c.values, c.scale).data == src.data)
            << c.id << " at scale " << c.scale;
    }
}

// --- Gaussian blur and unsharp mask

TEST(GaussianBlur, DrawsOnPixelsOutsideTheArea) {
    // A white band just left of the area bleeds into it; nothing outside changes.
    Image src = filled(40, 10, {0, 0, 0, 255});
    for (std::uint32_t y = 0; y < 10; ++y)
        for (std::uint32_t x = 15; x < 20; ++x) set(src, x, y, {255, 255, 255, 255});
    // The band ends at column 19 and the area begins at column 20, so the light must come from
    // source pixels that the filter may read but not write.
    Image out = run("gaussian_blur", src, Rect{20, 0, 20, 10}, {{"blur_radius", 2}});
    EXPECT_GT(at(out, 20, 5)[0], 100);
    EXPECT_GT(at(out, 21, 5)[0], at(out, 23, 5)[0]);
    // Column 35 is 16 columns from the band, beyond the reach of 7 that a radius of 2 has.
    EXPECT_EQ(at(out, 35, 5), (Px{0, 0, 0, 255}));
}

TEST(GaussianBlur, UniformPictureStaysUniformAtTheCorner) {
    for (double sigma : {1.0, 3.0, 7.5, 40.0}) {
        Image src = filled(30, 20, {120, 40, 200, 255});
        // The area touches the top left corner, so the kernel hangs over two edges; at radius 40
        // it is wider than the whole picture. Samples missing beyond the edge must not darken the
        // result, whose bytes must equal the source.
        Image out = run("gaussian_blur", src, Rect{0, 0, 9, 7}, {{"blur_radius", sigma}});
        EXPECT_TRUE(out.data == src.data) << sigma;
    }
}

TEST(GaussianBlur, TransparentPixelsLendNoColour) {
    // One opaque green pixel among transparent pixels whose colour bytes are red.
    Image src = filled(21, 21, {255, 0, 0, 0});
    set(src, 10, 10, {0, 200, 0, 255});
    Image out = run("gaussian_blur", src, whole(src), {{"blur_radius", 2}});
    // Counts the pixels that received some of the green one.
    int spread = 0;
    for (std::uint32_t y = 0; y < 21; ++y)
        for (std::uint32_t x = 0; x < 21; ++x) {
            Px p = at(out, x, y);
            EXPECT_EQ(p[0], 0) << x << "," << y;
            // Beyond the kernel's reach (7 at σ 2) the blurred alpha is 0: nothing at all.
            if (std::abs(int(x) - 10) > 7 || std::abs(int(y) - 10) > 7) {
                EXPECT_EQ(p, (Px{0, 0, 0, 0})) << x << "," << y;
                continue;
            }
            // Inside the reach, alpha can still round to 0, and such a pixel has no green left to
            // compare.
            if (p[3] == 0) continue;
            ++spread;
            EXPECT_NEAR(p[1], 200, 1) << x << "," << y;
        }
    // More than a 3 × 3 block must be covered, so the blur has really spread.
    EXPECT_GT(spread, 9);
    // The opaque pixel gives away part of its coverage, and what remains falls off with distance.
    EXPECT_LT(at(out, 10, 10)[3], 255);
    EXPECT_GT(at(out, 10, 10)[3], at(out, 12, 10)[3]);
}

TEST(UnsharpMask, ThresholdSparesSmallDifferences) {
    const Image src = noisy(48, 48, 11);
    Image opaque = src.clone();
    // Full alpha everywhere makes the blurred colours plain means, so they can be used directly in
    // the prediction below.
    for (std::size_t i = 3; i < opaque.data.size(); i += 4) opaque.data[i] = 255;
    // The same radius as the sharpening, because the expected result is derived from this blur.
    Image blurred = run("gaussian_blur", opaque, whole(opaque), {{"blur_radius", 1.5}});
    Image out = run("unsharp_mask", opaque, whole(opaque),
                    {{"sharpen_amount", 100}, {"sharpen_radius", 1.5}, {"sharpen_threshold", 10}});
    // Count the differences just below and exactly at the threshold of 10. Without at least one of
    // each, the test would not show on which side the limit itself falls.
    int at9 = 0, at10 = 0;
    for (std::size_t i = 0; i < opaque.data.size(); ++i) {
        if (i % 4 == 3) continue;
        int s = opaque.data[i], b = blurred.data[i];
        int d = s - b;
        // A difference under the threshold leaves the byte alone. From 10 on, the whole difference
        // is added at 100 %: 100 over a blurred 90 becomes 110.
        if (std::abs(d) < 10) {
            EXPECT_EQ(out.data[i], s) << i;
            at9 += std::abs(d) == 9;
        } else {
            EXPECT_EQ(out.data[i], std::clamp(s + d, 0, 255)) << i;
            at10 += std::abs(d) == 10;
        }
    }
    EXPECT_GT(at9, 0);
    EXPECT_GT(at10, 0);
}

TEST(UnsharpMask, StepOvershootsOnBothSidesAndKeepsAlpha) {
    // A step from 50 to 200 between columns 14 and 15, plus one transparent pixel whose hidden
    // colour must survive.
    Image src = filled(30, 4, {50, 50, 50, 255});
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 15; x < 30; ++x) set(src, x, y, {200, 200, 200, 255});
    set(src, 2, 1, {9, 8, 7, 0});
    // Amount and threshold are not given, so the defaults 100 and 0 apply.
    Image out = run("unsharp_mask", src, whole(src), {{"sharpen_radius", 2}});
    // Next to the step the blur is brighter than the dark side and darker than the light side, so
    // adding the difference pushes the two sides apart.
    EXPECT_LT(at(out, 14, 2)[0], 50);
    EXPECT_GT(at(out, 15, 2)[0], 200);
    EXPECT_EQ(at(out, 2, 1), (Px{9, 8, 7, 0}));
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 30; ++x) EXPECT_EQ(at(out, x, y)[3], at(src, x, y)[3]);
    // A big amount reaches the limits and stops there.
    out = run("unsharp_mask", src, whole(src), {{"sharpen_radius", 2}, {"sharpen_amount", 500}});
    EXPECT_EQ(at(out, 14, 2)[0], 0);
    EXPECT_EQ(at(out, 15, 2)[0], 255);
}

// --- Lens blur

TEST(LensBlur, DiscRowsAndWeight) {
    // The expected shape of one disc row: whether the disc meets it, the whole pixels on each side
    // of the middle, and the share of one more pixel beyond them. A row therefore weighs 2·o + 1 +
    // 2·frac.
    struct Row {
        bool present;
        std::uint32_t o;
        float frac;
    };
    struct Case {
        double rho;
        std::uint32_t R;
        std::vector<Row> rows;
        double total;
    };
    // For radius 1.5, the half chord one row off the centre is √(1.5² − 1²) = √1.25 ≈ 1.118: one
    // whole pixel and 0.118 of the next.
    const float f = float(std::sqrt(1.25) - 1.0);
    // Radius 1 gives rows of weight 1, 3 and 1, so 5 in total. Radius 1.5 needs five rows, of
    // which the outer two miss the disc; the middle one weighs 3 + 2 · 0.5 = 4 and its neighbours
    // 3 + 2f each, which adds up to 10 + 4f.
    const Case cases[] = {
        {1.0, 1, {{true, 0, 0}, {true, 1, 0}, {true, 0, 0}}, 5.0},
        {1.5,
         2,
         {{false, 0, 0}, {true, 1, f}, {true, 1, 0.5f}, {true, 1, f}, {false, 0, 0}},
         10.0 + 4.0 * double(f)},
    };
    for (const Case& c : cases) {
        Disc d = disc(c.rho);
        EXPECT_EQ(d.radius, c.R);
        ASSERT_EQ(d.rows.size(), c.rows.size());
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            EXPECT_EQ(d.rows[i].present, c.rows[i].present) << c.rho << " row " << i;
            // For an absent row the other two fields carry no meaning and are not compared.
            if (!c.rows[i].present) continue;
            EXPECT_EQ(d.rows[i].o, c.rows[i].o) << c.rho << " row " << i;
            EXPECT_FLOAT_EQ(d.rows[i].frac, c.rows[i].frac) << c.rho << " row " << i;
        }
        EXPECT_DOUBLE_EQ(d.total, c.total);
    }
    EXPECT_NEAR(disc(1.5).total, 10.47, 0.005);
}

TEST(LensBlur, RadiusOneIsThePixelAndItsFourNeighbours) {
    // White and black only: the light sums are exact, so the mean shows directly.
    Image src = filled(9, 9, {0, 0, 0, 255});
    set(src, 4, 4, {255, 255, 255, 255});
    Image out = run("lens_blur", src, whole(src), {{"lens_radius", 1}});
    // One fifth of full light, encoded back: 255 × (1.055 × 0.2^(1/2.4) − 0.055).
    const std::uint8_t fifth = 124;
    for (std::uint32_t y = 0; y < 9; ++y)
        for (std::uint32_t x = 0; x < 9; ++x) {
            // Steps along rows and columns, not straight distance: at most 1 selects the centre
            // and its four direct neighbours, while the diagonals stay black.
            int dist = std::abs(int(x) - 4) + std::abs(int(y) - 4);
            std::uint8_t want = dist <= 1 ? fifth : 0;
            EXPECT_EQ(at(out, x, y), (Px{want, want, want, 255})) << x << "," << y;
        }
}

// Decodes an sRGB byte to linear light, 0 to 1. The blur averages light and not bytes, so sums
// over a picture make sense only after this step.
double linear(std::uint8_t v) {
    double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

TEST(LensBlur, WhitePixelSpreadsItsLightAndHighlightsBloom) {
    Image src = filled(41, 41, {0, 0, 0, 255});
    set(src, 20, 20, {255, 255, 255, 255});
    Image plain = run("lens_blur", src, whole(src), {{"lens_radius", 6}});
    double light = 0;
    for (std::uint32_t y = 0; y < 41; ++y)
        for (std::uint32_t x = 0; x < 41; ++x) light += linear(at(plain, x, y)[0]);
    // The disc shares out the light of one white pixel, so the total stays 1. The tolerance covers
    // the rounding of each pixel to a byte.
    EXPECT_NEAR(light, 1.0, 0.05);
    EXPECT_EQ(at(plain, 20, 20)[3], 255);
    EXPECT_EQ(at(plain, 20, 28), (Px{0, 0, 0, 255}));  // beyond the disc

    // The threshold of 255 leaves just the white pixel to be boosted, and its light then counts 13
    // times at full brightness.
    Image bloom = run("lens_blur", src, whole(src),
                      {{"lens_radius", 6}, {"lens_brightness", 100}, {"lens_threshold", 255}});
    double boosted = 0;
    for (std::uint32_t y = 0; y < 41; ++y)
        for (std::uint32_t x = 0; x < 41; ++x) boosted += linear(at(bloom, x, y)[0]);
    EXPECT_NEAR(boosted / light, 13.0, 0.3);
    // Saturation: a share of 13/T above 1 would be white; here T ≈ 113, so it stays grey.
    EXPECT_LT(at(bloom, 20, 20)[0], 255);
    // With radius 1 the total weight is 5, so the boosted share of 13 / 5 = 2.6 exceeds full light
    // and must stop at white.
    Image tight = run("lens_blur", src, whole(src),
                      {{"lens_radius", 1}, {"lens_brightness", 100}, {"lens_threshold", 255}});
    EXPECT_EQ(at(tight, 20, 21), (Px{255, 255, 255, 255}));  // 13 / 5 of full light
}

TEST(LensBlur, UniformPictureKeepsItsColourUpToTheEdges) {
    Image src = filled(30, 20, {180, 60, 20, 255});
    // The whole picture is the area, so the disc hangs over the border at the outer pixels; a
    // border that lent black would darken them. One level of tolerance allows for the trip to
    // linear light and back.
    Image out = run("lens_blur", src, whole(src), {{"lens_radius", 4.5}});
    for (std::uint32_t y = 0; y < 20; ++y)
        for (std::uint32_t x = 0; x < 30; ++x) {
            Px p = at(out, x, y);
            EXPECT_NEAR(p[0], 180, 1);
            EXPECT_NEAR(p[1], 60, 1);
            EXPECT_NEAR(p[2], 20, 1);
            EXPECT_EQ(p[3], 255);
        }
}

TEST(LensBlur, TransparentDiscsGiveNothing) {
    Image src = filled(30, 30, {250, 10, 90, 0});
    set(src, 0, 0, {255, 255, 255, 1});  // a mean coverage far below 0.5 / 255
    // From column and row 5 a disc of radius 3 does not reach the corner, so each sample is
    // transparent. The hidden colour 250, 10, 90 must not come through.
    Image out = run("lens_blur", src, Rect{5, 5, 20, 20}, {{"lens_radius", 3}});
    for (std::uint32_t y = 5; y < 25; ++y)
        for (std::uint32_t x = 5; x < 25; ++x) EXPECT_EQ(at(out, x, y), (Px{0, 0, 0, 0}));
    // Here the corner pixel is within reach, but its alpha of 1 spread over the disc rounds to 0,
    // and the white goes with it.
    out = run("lens_blur", src, Rect{0, 0, 3, 3}, {{"lens_radius", 3}});
    EXPECT_EQ(at(out, 1, 1), (Px{0, 0, 0, 0}));
}

TEST(LensBlur, StripSeamAt1024ColumnsIsInvisible) {
    // Black and white only, so every running sum is exact and the result of a column does not
    // depend on where its strip began: the 1,025-wide area (two strips) must agree with a
    // narrow area around the seam (one strip).
    Image src = filled(1100, 12, {0, 0, 0, 255});
    std::uint32_t s = 5;
    for (std::uint32_t y = 0; y < 12; ++y)
        for (std::uint32_t x = 0; x < 1100; ++x) {
            s = s * 1664525u + 1013904223u;
            // The top four bits are below 5 in 5 of 16 cases, so about a third of the pixels turn
            // white.
            if ((s >> 28) < 5) set(src, x, y, {255, 255, 255, 255});
        }
    Values v{{"lens_radius", 3}};
    // One column more than 1024, so column 1024 falls into the second strip. The comparison below
    // covers columns 1000 to 1024, on both sides of the seam.
    Image wide = run("lens_blur", src, Rect{0, 0, 1025, 12}, v);
    Image narrow = run("lens_blur", src, Rect{1000, 0, 40, 12}, v);
    for (std::uint32_t y = 0; y < 12; ++y)
        for (std::uint32_t x = 1000; x < 1025; ++x)
            EXPECT_EQ(at(wide, x, y), at(narrow, x, y)) << x << "," << y;
}

// --- Motion blur

// The alpha-weighted mean of a row's pixels with the given weights, rounded as the filter does.
Px weighted(const Image& img, std::uint32_t y, std::vector<std::pair<int, double>> taps,
            double total) {
    // Each tap is a column and its weight. aw gathers 255 · weight · alpha and c gathers weight ·
    // colour · alpha, so c · 255 / aw is the mean colour weighted by coverage. One opaque pixel of
    // 200 among three taps of weight 1, the others clear, gives colour 200 and alpha 255 / 3 = 85.
    double aw = 0, c[3] = {0, 0, 0};
    for (auto [x, w] : taps) {
        // Columns beyond the picture are moved to the nearest edge, which repeats the edge pixel.
        Px p = at(img, std::uint32_t(std::clamp(x, 0, int(img.width) - 1)), y);
        aw += 255.0 * w * p[3];
        for (int ch = 0; ch < 3; ++ch) c[ch] += w * p[ch] * p[3];
    }
    // No coverage means no colour; this also avoids a division by zero.
    if (aw <= 0) return {0, 0, 0, 0};
    Px out;
    // Adding 0.5 and cutting off the fraction rounds to the nearest level.
    for (int ch = 0; ch < 3; ++ch)
        out[ch] = std::uint8_t(std::clamp(c[ch] * 255 / aw + 0.5, 0.0, 255.0));
    out[3] = std::uint8_t(std::clamp(aw / 255 / total + 0.5, 0.0, 255.0));
    return out;
}

TEST(MotionBlur, AngleZeroAveragesAlongTheRow) {
    const Image src = noisy(23, 5, 21);
    // The angle is left at its default of 0, so the streak lies along the row. Distance 3 takes
    // the pixel and one neighbour on each side.
    Image d3 = run("motion_blur", src, whole(src), {{"motion_distance", 3}});
    Image d4 = run("motion_blur", src, whole(src), {{"motion_distance", 4}});
    for (std::uint32_t y = 0; y < 5; ++y)
        for (int x = 0; x < 23; ++x) {
            EXPECT_EQ(at(d3, x, y), weighted(src, y, {{x - 1, 1}, {x, 1}, {x + 1, 1}}, 3))
                << x << "," << y;
            // m = 1, frac = 0.5: five pixels, the outer two at half weight, total 4.
            EXPECT_EQ(
                at(d4, x, y),
                weighted(src, y, {{x - 2, 0.5}, {x - 1, 1}, {x, 1}, {x + 1, 1}, {x + 2, 0.5}}, 4))
                << x << "," << y;
        }
}

TEST(MotionBlur, NinetyAndMinusNinetyAreTheSameColumnBlur) {
    const Image src = noisy(9, 31, 5);
    Image up = run("motion_blur", src, whole(src), {{"motion_angle", 90}, {"motion_distance", 5}});
    Image down =
        run("motion_blur", src, whole(src), {{"motion_angle", -90}, {"motion_distance", 5}});
    // The streak runs both ways from the pixel, so turning it by 180° changes nothing.
    EXPECT_TRUE(up.data == down.data);
    // The box runs down the columns: the blur of a column equals the row blur of its transpose.
    std::vector<std::uint8_t> t(src.data.size());
    // Pixel (x, y) goes to column y of row x in a picture 31 wide: (2, 3) lands at byte (2 · 31 +
    // 3) · 4 = 260.
    for (std::uint32_t y = 0; y < 31; ++y)
        for (std::uint32_t x = 0; x < 9; ++x)
            std::copy(src.pixel(x, y), src.pixel(x, y) + 4,
                      t.data() + (std::size_t(x) * 31 + y) * 4);
    Image transposed = std::move(*Image::from_vec(31, 9, std::move(t)));
    Image across = run("motion_blur", transposed, whole(transposed), {{"motion_distance", 5}});
    for (std::uint32_t y = 0; y < 31; ++y)
        for (std::uint32_t x = 0; x < 9; ++x) EXPECT_EQ(at(up, x, y), at(across, y, x));
}

TEST(MotionBlur, FortyFiveDegreesRisesToTheRight) {
    Image src = filled(21, 21, {0, 0, 0, 255});
    set(src, 10, 10, {255, 255, 255, 255});
    Image out = run("motion_blur", src, whole(src), {{"motion_angle", 45}, {"motion_distance", 6}});
    // The line through (x, y) steps one row up per column to the right, so the white pixel
    // reaches the pixels on that diagonal and not the other one.
    EXPECT_GT(at(out, 11, 9)[0], 0);
    // The opposite end of the diagonal is lit too, since the streak is centred on the pixel.
    EXPECT_GT(at(out, 9, 11)[0], 0);
    // The other diagonal and the direct neighbour stay black, so the streak neither turns the
    // wrong way nor grows thicker than one pixel.
    EXPECT_EQ(at(out, 11, 11)[0], 0);
    EXPECT_EQ(at(out, 9, 9)[0], 0);
    EXPECT_EQ(at(out, 11, 10)[0], 0);
}

TEST(MotionBlur, EdgesRepeatAndTransparentPixelsLendNoColour) {
    Image src = filled(10, 3, {0, 0, 0, 255});
    for (std::uint32_t y = 0; y < 3; ++y) set(src, 9, y, {255, 255, 255, 255});
    Image out = run("motion_blur", src, whole(src), {{"motion_distance", 3}});
    // At the right edge the missing sample is a copy of the last column: (255 + 255 + 0) / 3.
    EXPECT_EQ(at(out, 9, 1), (Px{170, 170, 170, 255}));
    EXPECT_EQ(at(out, 8, 1), (Px{85, 85, 85, 255}));

    // One opaque blue pixel among clear ones whose hidden colour is red. A neighbour takes the
    // pure blue with alpha 255 / 3 = 85, and a pixel out of reach becomes all zeros, without the
    // red.
    Image clear = filled(12, 3, {200, 0, 0, 0});
    set(clear, 6, 1, {0, 0, 250, 255});
    out = run("motion_blur", clear, whole(clear), {{"motion_distance", 3}});
    EXPECT_EQ(at(out, 5, 1), (Px{0, 0, 250, 85}));
    EXPECT_EQ(at(out, 2, 1), (Px{0, 0, 0, 0}));
}

TEST(MotionBlur, ThirtyDegreesHundredPixelsSpansEightyFiveColumns) {
    // |e| = cos 30°, h = 42.80…, m = 42: the streak of one pixel reaches 43 columns either way.
    Image src = filled(201, 101, {0, 0, 0, 255});
    set(src, 100, 50, {255, 255, 255, 255});
    Image out =
        run("motion_blur", src, whole(src), {{"motion_angle", 30}, {"motion_distance", 100}});
    // The limits start out of range, so a picture with nothing lit fails the checks below.
    int lit = 0, first = 1000, last = -1;
    for (std::uint32_t y = 0; y < 101; ++y)
        for (int x = 0; x < 201; ++x)
            if (at(out, x, y)[0] > 0) {
                ++lit;
                first = std::min(first, x);
                last = std::max(last, x);
            }
    // h is (100 · cos 30° − 1) / 2 ≈ 42.80: 42 whole steps and one partial step on each side, so
    // the light ends 43 columns away.
    EXPECT_EQ(first, 100 - 43);
    EXPECT_EQ(last, 100 + 43);
    // 2 · 43 + 1 = 87 columns with one lit pixel in each, so the streak has no gaps and no double
    // pixels.
    EXPECT_EQ(lit, 87);
}

// --- Twirl and emboss

TEST(Twirl, OutsideTheOvalAndTheCentreKeepTheirPixels) {
    const Image src = noisy(45, 33, 17);
    for (double angle : {50.0, -300.0, 999.0}) {
        // The area is 41 × 29 from (2, 3), so its centre is at (22.5, 17.5), the middle of pixel
        // (22, 17), and its half axes are 20.5 and 14.5.
        Image out = run("twirl", src, Rect{2, 3, 41, 29}, {{"twirl_angle", angle}});
        // Centre of an odd area: u = v = 0, one sample at its own centre.
        Px centre = at(src, 22, 17);
        // Inside the oval a clear pixel loses its hidden colour, while outside it the bytes are
        // kept as they are.
        if (centre[3] == 0) centre = {0, 0, 0, 0};
        EXPECT_EQ(at(out, 22, 17), centre) << angle;
        for (std::uint32_t y = 3; y < 32; ++y)
            for (std::uint32_t x = 2; x < 43; ++x) {
                // Positions are measured at pixel centres. For the corner (2, 3), u ≈ −0.98 and v
                // ≈ −0.97, so the sum of squares is about 1.88 and the pixel lies outside.
                double u = (x + 0.5 - 22.5) / 20.5, v = (y + 0.5 - 17.5) / 14.5;
                if (u * u + v * v >= 1.0) {
                    ASSERT_EQ(at(out, x, y), at(src, x, y)) << x << "," << y;
                }
            }
    }
}

TEST(Twirl, TurnsClockwiseForPositiveAngles) {
    // A white dot right of the centre moves down (clockwise on screen) under a positive angle.
    Image src = filled(41, 41, {0, 0, 0, 255});
    // A dot of 3 × 3 pixels, nine columns right of the centre pixel (20, 20).
    for (std::uint32_t y = 19; y <= 21; ++y)
        for (std::uint32_t x = 28; x <= 30; ++x) set(src, x, y, {255, 255, 255, 255});
    Image cw = run("twirl", src, whole(src), {{"twirl_angle", 90}});
    Image ccw = run("twirl", src, whole(src), {{"twirl_angle", -90}});
    // Counts bright pixels in the right half, either below row 22 or above row 18. The rows
    // between are left out because the dot starts there and could count for both directions.
    auto lit_rows = [](const Image& img, bool below) {
        int n = 0;
        for (std::uint32_t y = 0; y < 41; ++y)
            for (std::uint32_t x = 20; x < 41; ++x)
                if (at(img, x, y)[0] > 128 && (below ? y > 22 : y < 18)) ++n;
        return n;
    };
    // Each direction is checked for light where it belongs and for none on the opposite side.
    EXPECT_GT(lit_rows(cw, true), 0);
    EXPECT_EQ(lit_rows(cw, false), 0);
    EXPECT_GT(lit_rows(ccw, false), 0);
    EXPECT_EQ(lit_rows(ccw, true), 0);
}

TEST(Emboss, FlatIsMidGreyAndTransparentPixelsStay) {
    Image src = filled(20, 20, {10, 200, 90, 255});
    // A row of lower alpha and a hole give the relief something to react to, although the colour
    // is the same everywhere.
    for (std::uint32_t x = 0; x < 20; ++x) set(src, x, 7, {10, 200, 90, 60});
    set(src, 3, 8, {5, 6, 7, 0});
    // The defaults apply: 3 pixels at 135° shift the samples by about 2.12 rows. Row 4 is then
    // sampled at 6.12, which touches row 7, and row 11 at 8.88, which touches the hole in row 8.
    // Rows outside 4 to 11 see flat colour only.
    Image out = run("emboss", src, whole(src), {});
    for (std::uint32_t y = 0; y < 20; ++y)
        for (std::uint32_t x = 0; x < 20; ++x) {
            if (x == 3 && y == 8) {
                EXPECT_EQ(at(out, x, y), (Px{5, 6, 7, 0}));
            } else if (y < 4 || y > 11) {
                // Far from the thin row and the hole, and at the picture's edge: no rim.
                EXPECT_EQ(at(out, x, y), (Px{128, 128, 128, 255})) << x << "," << y;
            }
            EXPECT_EQ(at(out, x, y)[3], at(src, x, y)[3]);
        }
}

TEST(Emboss, WhiteColumnGivesALightAndADarkLine) {
    Image src = filled(21, 6, {0, 0, 0, 255});
    for (std::uint32_t y = 0; y < 6; ++y) set(src, 10, y, {255, 255, 255, 255});
    Image out = run("emboss", src, whole(src),
                    {{"emboss_angle", 0}, {"emboss_height", 3}, {"emboss_amount", 100}});
    for (std::uint32_t y = 0; y < 6; ++y)
        for (std::uint32_t x = 0; x < 21; ++x) {
            // At angle 0 the samples lie 3 columns to the left and right. Column 13 finds the
            // white column on its left and goes light, column 7 finds it on its right and goes
            // dark, and elsewhere both samples are black.
            std::uint8_t want = x == 13 ? 255 : (x == 7 ? 0 : 128);
            EXPECT_EQ(at(out, x, y), (Px{want, want, want, 255})) << x << "," << y;
        }
}

// --- Mosaic and add noise

TEST(Mosaic, LinesStartAtTheAreaAndEndAtItsEdge) {
    // s and e are the first and the end coordinate, q the cell size, and want the tile borders
    // with both ends included.
    struct Case {
        std::uint32_t s, e;
        double q;
        std::vector<std::uint32_t> want;
    };
    // A cell of 2.5 puts its borders at whole pixels by cutting off the fraction, so the tiles are
    // 2, 3, 2 and 3 wide. The last tile may be short, as from 20 to 25, and a cell larger than the
    // area gives one tile.
    const Case cases[] = {
        {0, 25, 10, {0, 10, 20, 25}},
        {7, 32, 10, {7, 17, 27, 32}},
        {0, 10, 2.5, {0, 2, 5, 7, 10}},
        {0, 10, 5, {0, 5, 10}},
        {3, 4, 200, {3, 4}},
        {0, 10, 0, {0, 10}},  // a cell of 0 would never end: one tile
    };
    for (const Case& c : cases) EXPECT_EQ(lines(c.s, c.e, c.q), c.want) << c.s << " " << c.q;
}

TEST(Mosaic, TilesAverageByAlphaFromTheAreaCorner) {
    Image src = filled(6, 2, {9, 9, 9, 0});
    set(src, 0, 0, {255, 0, 0, 255});  // tile (0,0) of cell 2: red + three transparent
    set(src, 2, 0, {255, 0, 0, 255});
    set(src, 3, 0, {255, 0, 0, 255});
    set(src, 2, 1, {0, 0, 0, 255});
    set(src, 3, 1, {0, 0, 0, 255});
    // The cell of 2 splits the 6 × 2 picture into three tiles, and both rows belong to the same
    // ones.
    Image out = run("mosaic", src, whole(src), {{"mosaic_cell", 2}});
    for (std::uint32_t y = 0; y < 2; ++y) {
        EXPECT_EQ(at(out, 0, y), (Px{255, 0, 0, 64}));  // (255 + 2) div 4
        // Two red and two black pixels, all opaque: the mean red of 127.5 rounds up to 128.
        EXPECT_EQ(at(out, 3, y), (Px{128, 0, 0, 255}));
        // The third tile is clear throughout, so its hidden 9s are dropped.
        EXPECT_EQ(at(out, 5, y), (Px{0, 0, 0, 0}));
    }
    // Two areas, two grids: a tile starting at column 1 mixes columns 1 and 2.
    Image shifted = run("mosaic", src, Rect{1, 0, 4, 2}, {{"mosaic_cell", 2}});
    // Column 1 is transparent, column 2 red over black: (255·255 + 127) div 510, alpha 512 div 4.
    EXPECT_EQ(at(shifted, 1, 0), (Px{128, 0, 0, 128}));
    // Column 0 lies outside the shifted area and keeps its source bytes.
    EXPECT_EQ(at(shifted, 0, 0), (Px{255, 0, 0, 255}));
}

TEST(AddNoise, BellValuesAndMixer) {
    // The first SplitMix64 output for seed 0 is mix of the golden-ratio step.
    EXPECT_EQ(mix(0x9e3779b97f4a7c15ull), 0xe220a8397b1dcdafull);
    // Shifts, XORs and products of 0 all stay 0.
    EXPECT_EQ(mix(0), 0u);
    const double limit = 2 * std::sqrt(3.0);
    double sum = 0, sq = 0;
    for (std::uint64_t k = 0; k < 20000; ++k) {
        // Lays the key out as the filter does, with k as the row and 7k as the column, so the test
        // covers regular inputs like those of a picture.
        double n = bell((k << 32) + k * 7);
        ASSERT_GE(n, -limit);
        ASSERT_LT(n, limit);
        sum += n;
        sq += n * n;
    }
    // The mean of 20,000 draws with variance 1 strays by about 0.007, so 0.05 leaves wide room
    // while a wrong centre or scale would still show.
    EXPECT_NEAR(sum / 20000, 0, 0.05);
    EXPECT_NEAR(sq / 20000, 1, 0.05);
}

TEST(AddNoise, GreyAtColourZeroRepeatableAndKeepsAlpha) {
    // The colours stay clear of both limits: at 10 % the grain moves a channel by at most 3.46 ·
    // 25.5 ≈ 88 levels, so 120 and 136 cannot be clipped. Clipping would make the channels differ.
    Image src = filled(40, 30, {128, 120, 136, 255});
    set(src, 5, 5, {1, 2, 3, 0});
    set(src, 6, 5, {128, 120, 136, 77});
    Values grey{{"noise_amount", 10}, {"noise_colour", 0}};
    Image a = run("add_noise", src, whole(src), grey);
    Image b = run("add_noise", src, whole(src), grey);
    EXPECT_TRUE(a.data == b.data);
    int moved = 0;
    for (std::uint32_t y = 0; y < 30; ++y)
        for (std::uint32_t x = 0; x < 40; ++x) {
            Px s = at(src, x, y), o = at(a, x, y);
            EXPECT_EQ(o[3], s[3]);
            // With Colour at 0 there is one draw per pixel, so the three channels must shift by
            // the same number of levels.
            int d0 = o[0] - s[0];
            EXPECT_EQ(o[1] - s[1], d0) << x << "," << y;
            EXPECT_EQ(o[2] - s[2], d0) << x << "," << y;
            moved += d0 != 0;
        }
    EXPECT_EQ(at(a, 5, 5), (Px{1, 2, 3, 0}));
    // More than half of the 1200 pixels must move, or the equal shifts above could all be zero.
    EXPECT_GT(moved, 600);
    // Overlapping areas get the same grain where they overlap.
    Image left = run("add_noise", src, Rect{0, 0, 25, 30}, grey);
    Image right = run("add_noise", src, Rect{15, 0, 25, 30}, grey);
    for (std::uint32_t y = 0; y < 30; ++y)
        for (std::uint32_t x = 15; x < 25; ++x) EXPECT_EQ(at(left, x, y), at(right, x, y));
}

TEST(AddNoise, ColourMovesChannelsApartAndStopsAtTheLimits) {
    Image src = filled(30, 30, {128, 128, 128, 255});
    // At Colour 100 the shared grey part has weight 0, and just the draws per channel remain.
    Image out = run("add_noise", src, whole(src), {{"noise_amount", 20}, {"noise_colour", 100}});
    int apart = 0;
    for (std::uint32_t y = 0; y < 30; ++y)
        for (std::uint32_t x = 0; x < 30; ++x) {
            Px p = at(out, x, y);
            // Counts the pixels whose channels are no longer all equal; a few may still agree by
            // chance, so the limit is 800 of 900.
            apart += p[0] != p[1] || p[1] != p[2];
        }
    EXPECT_GT(apart, 800);
    // Red starts at the lower limit and green at the upper one, so about half of the draws push
    // each of them out of range. A byte that wrapped round instead would land far from its limit
    // and lower the counts.
    Image dark = filled(30, 30, {0, 255, 3, 255});
    out = run("add_noise", dark, whole(dark), {{"noise_amount", 100}});
    int at0 = 0, at255 = 0;
    for (std::size_t i = 0; i < out.data.size(); i += 4) {
        at0 += out.data[i] == 0;
        at255 += out.data[i + 1] == 255;
    }
    EXPECT_GT(at0, 300);  // pushed below 0 and stopped there
    EXPECT_GT(at255, 300);
}

}  // namespace
}  // namespace kestrova::pixels
