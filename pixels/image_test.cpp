/*
 * Pins down the picture model: which sizes are refused and with what text, the frame's byte
 * layout, how proxies are sized and averaged, how areas map to a scaled picture, and how the views
 * divide an area. Most tests build their input through the picture helper, and several run a table
 * of cases whose expected values were worked out by hand from the rounding rules. The last one
 * checks that the thread count does not change a proxy's bytes.
 */
#include "pixels/image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pixels/parallel.h"

namespace kestrova::pixels {
namespace {

// The byte count must be w × h × 4. The result is moved out because Image's copy constructor is
// private and returning *img directly would need it.
Image picture(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> bytes) {
    auto img = Image::from_vec(w, h, std::move(bytes));
    EXPECT_TRUE(img.has_value());
    return std::move(*img);
}

TEST(ImageFromVec, RefusesEmptySidesAndWrongSizesWithExactTexts) {
    struct Case {
        std::uint32_t w, h;
        std::size_t bytes;
        const char* text;
    };
    // The first case has exactly the 0 bytes that 0 × 5 × 4 asks for, so a size check alone would
    // accept it. The second breaks both rules, and its text shows which is tested first.
    const Case cases[] = {
        // The zero check comes before the size check.
        {0, 5, 0, "an image needs a width and a height above 0"},
        {7, 0, 28, "an image needs a width and a height above 0"},
        {2, 2, 15, "2\u00d72 RGBA is 16 bytes, not 15"},
        // 4 × 2³¹ × 2³¹ is 2⁶⁴: in 64 bits it wraps to 0 and an empty body would pass.
        {2147483648u, 2147483648u, 0,
         "2147483648\u00d72147483648 RGBA is 18446744073709551616 bytes, not 0"},
        {4294967295u, 4294967295u, 16,
         "4294967295\u00d74294967295 RGBA is 73786976260478468100 bytes, not 16"},
    };
    for (const Case& c : cases) {
        auto img = Image::from_vec(c.w, c.h, std::vector<std::uint8_t>(c.bytes));
        ASSERT_FALSE(img.has_value()) << c.text;
        EXPECT_EQ(img.error().message(), c.text);
    }
}

TEST(ImageFromVec, HugeHeaderIsRefusedWithoutTouchingMemory) {
    // Nothing is allocated for the claimed size: the check is arithmetic on the header only.
    auto img = Image::from_vec(2147483648u, 2147483648u, {});
    ASSERT_FALSE(img.has_value());
    const auto* e = std::get_if<SizeMismatch>(&img.error().kind);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->expected, (unsigned __int128)1 << 64);
    EXPECT_EQ(e->actual, 0u);
}

TEST(ImageFrame, IsWidthHeightLittleEndianThenPixels) {
    std::vector<std::uint8_t> frame = picture(1, 1, {10, 20, 30, 40}).into_frame();
    EXPECT_EQ(frame, (std::vector<std::uint8_t>{1, 0, 0, 0, 1, 0, 0, 0, 10, 20, 30, 40}));

    // A width of 258 is 1 × 256 + 2, so its bytes are 2, 1, 0, 0 and the second byte of the header
    // is exercised as well.
    std::vector<std::uint8_t> bytes(std::size_t(258) * 3 * 4, 7);
    frame = picture(258, 3, bytes).into_frame();
    ASSERT_EQ(frame.size(), 8 + bytes.size());
    EXPECT_EQ((std::vector<std::uint8_t>(frame.begin(), frame.begin() + 8)),
              (std::vector<std::uint8_t>{2, 1, 0, 0, 3, 0, 0, 0}));
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin() + 8, frame.end()), bytes);
}

// Both sides are multiplied by edge / longer side: 10 × 3 to edge 5 has the factor 0.5, so the
// height is 1.5 and becomes 2.
TEST(ImageDownscaled, SizesRoundHalfAwayAndNeverReachZero) {
    struct Case {
        std::uint32_t w, h, edge, w2, h2;
    };
    const Case cases[] = {
        {1000, 10, 100, 100, 1}, {3, 1000, 100, 1, 100},  // 0.3 rounds to 0, raised to 1
        {10, 5, 4, 4, 2},                                 // 2.0
        {10, 3, 5, 5, 2},                                 // 1.5 rounds away from zero
        {9, 9, 9, 9, 9},                                  // edge equal to the longer side: a copy
        {9, 4, 50, 9, 4},                                 // edge above it: a copy
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes(std::size_t(c.w) * c.h * 4);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 37 + 11);
        Image img = picture(c.w, c.h, bytes);
        Image small = img.downscaled(c.edge);
        EXPECT_EQ(small.width, c.w2) << c.w << "x" << c.h << " to " << c.edge;
        EXPECT_EQ(small.height, c.h2) << c.w << "x" << c.h << " to " << c.edge;
        if (c.edge >= std::max(c.w, c.h)) {
            EXPECT_EQ(small.data, bytes);
        }
        EXPECT_EQ(img.data, bytes);  // the source is not changed
    }
}

TEST(ImageDownscaled, AveragesColourByAlphaAndAlphaPlainly) {
    // Opaque red beside a transparent pixel: colour only from red, alpha (255 + 1) div 2.
    EXPECT_EQ(picture(2, 1, {255, 0, 0, 255, 0, 255, 255, 0}).downscaled(1).data,
              (std::vector<std::uint8_t>{255, 0, 0, 128}));
    // Only transparent pixels: nothing, whatever their colour bytes.
    EXPECT_EQ(picture(2, 2, {9, 9, 9, 0, 200, 1, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0}).downscaled(1).data,
              (std::vector<std::uint8_t>{0, 0, 0, 0}));
    // The alpha-weighted colour rounds to nearest with halves up:
    // (10·100 + 11·101 + 100) div 201 = 11, alpha (201 + 1) div 2 = 101.
    EXPECT_EQ(picture(2, 1, {10, 0, 0, 100, 11, 0, 0, 101}).downscaled(1).data,
              (std::vector<std::uint8_t>{11, 0, 0, 101}));
    // Boxes of a 4 × 2 picture to edge 2 are 2 × 2 blocks, tiling without overlap.
    std::vector<std::uint8_t> bytes;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            // Each value fills exactly one box, so a box reaching one column too far would mix 40
            // with 200 and show in the result.
            std::uint8_t v = x < 2 ? 40 : 200;
            bytes.insert(bytes.end(), {v, v, v, 255});
        }
    Image small = picture(4, 2, bytes).downscaled(2);
    EXPECT_EQ(small.width, 2u);
    EXPECT_EQ(small.height, 1u);
    EXPECT_EQ(small.data, (std::vector<std::uint8_t>{40, 40, 40, 255, 200, 200, 200, 255}));
}

TEST(RectScaled, MapsClipsAndKeepsAtLeastOnePixel) {
    struct Case {
        Rect in;
        std::uint32_t W, H;
        double s;
        Rect out;
    };
    // In order: the end 7.5 rounds up to 8, so 5 to 8 is 3 wide; a start beyond the right edge
    // falls back to the last column; an exact quarter; an end of 130 is clipped to 100, leaving
    // 10; 0.03 to 0.04 widens to one whole pixel; and 1.6 × 10¹⁰ saturates before it is clamped to
    // 9, where a wrapped sum or cast could land anywhere.
    const Case cases[] = {
        {{10, 10, 5, 5}, 50, 50, 0.5, {5, 5, 3, 3}},
        {{5000, 0, 10, 10}, 1000, 1000, 1.0, {999, 0, 1, 10}},
        {{0, 0, 100, 100}, 40, 30, 0.25, {0, 0, 25, 25}},
        {{90, 10, 40, 5}, 100, 50, 1.0, {90, 10, 10, 5}},
        {{3, 3, 1, 1}, 10, 10, 0.01, {0, 0, 1, 1}},
        {{4000000000u, 4000000000u, 4000000000u, 1}, 10, 10, 4.0, {9, 9, 1, 1}},
    };
    for (const Case& c : cases) {
        auto r = c.in.scaled(c.W, c.H, c.s);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, c.out) << c.in.debug() << " at " << c.s << " gave " << r->debug();
    }
    EXPECT_FALSE((Rect{0, 0, 1, 1}.scaled(0, 10, 1.0)).has_value());
    EXPECT_FALSE((Rect{0, 0, 1, 1}.scaled(10, 0, 1.0)).has_value());
}

TEST(PixelsErrorText, NamesTheAreaInItsDebugForm) {
    PixelsError e{AreaOutside{Rect{90, 0, 20, 5}, 100, 50}};
    EXPECT_EQ(e.message(),
              "the area Rect { x: 90, y: 0, w: 20, h: 5 } is not inside a 100\u00d750 image");
    EXPECT_EQ((PixelsError{UnknownFilter{"sepia"}}).message(), "there is no filter called 'sepia'");
    // The extra parentheses keep the commas inside the braces from being read by the preprocessor
    // as separate macro arguments.
    EXPECT_EQ((PixelsError{UnknownControl{"Gaussian Blur", "radius", "blur_radius"}}).message(),
              "'radius' is not a control of Gaussian Blur, which takes blur_radius");
}

TEST(ImageViews, SplitTheAreaIntoDisjointPieces) {
    Image img = picture(50, 80, std::vector<std::uint8_t>(50 * 80 * 4));
    Rect area{3, 5, 40, 70};

    auto rows = rows_mut(img, area);
    ASSERT_EQ(rows.size(), 70u);
    EXPECT_EQ(rows[0].y, 5u);
    EXPECT_EQ(rows[69].y, 74u);
    EXPECT_EQ(rows[0].pixels.size(), 50u * 4);  // whole rows
    EXPECT_EQ(rows[0].pixels.data(), img.pixel(0, 5));

    auto bands = img.bands_mut(area);
    // 70 rows make bands of 32, 32 and 6, starting at 5, 37 and 69. The 40 columns below make
    // blocks of 16, 16 and 8, starting at 3, 19 and 35.
    ASSERT_EQ(bands.size(), 3u);
    EXPECT_EQ(bands[0].y, 5u);
    EXPECT_EQ(bands[0].rows, 32u);
    EXPECT_EQ(bands[1].y, 37u);
    EXPECT_EQ(bands[2].y, 69u);
    EXPECT_EQ(bands[2].rows, 6u);
    // A band's row counts from the band's own top, so row 5 is picture row 69 + 5 = 74. A column
    // block's row, further down, takes the picture row 74 itself.
    EXPECT_EQ(bands[2].row(5).data(), img.pixel(0, 74));

    auto blocks = img.column_blocks_mut(area);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].first_column(), 3u);
    EXPECT_EQ(blocks[0].end_column(), 19u);
    EXPECT_EQ(blocks[2].first_column(), 35u);
    EXPECT_EQ(blocks[2].end_column(), 43u);
    EXPECT_EQ(blocks[2].first_row(), 5u);
    EXPECT_EQ(blocks[2].end_row(), 75u);
    EXPECT_EQ(blocks[2].row(74).data(), img.pixel(35, 74));
    EXPECT_EQ(blocks[2].row(74).size(), 8u * 4);
}

TEST(ImageViewsDeathTest, ColumnBlockAbortsForARowOutsideIt) {
    // The engine's pool threads may already run: re-execute rather than fork a copy of them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Image img = picture(20, 10, std::vector<std::uint8_t>(20 * 10 * 4));
    // The block holds rows 2, 3 and 4, with 5 as the exclusive end. Rows 9 and 1 used below exist
    // in the 10-row picture, so it is the block's own range that stops them, once below it and
    // once above.
    auto blocks = img.column_blocks_mut(Rect{0, 2, 20, 3});
    EXPECT_DEATH((void)blocks[0].row(9), "row 9 is not in the block's rows 2\\.\\.5");
    EXPECT_DEATH((void)blocks[1].row(1), "row 1 is not in the block's rows 2\\.\\.5");
}

TEST(ImageDownscaled, SameBytesOnOneThreadAndMany) {
    std::vector<std::uint8_t> bytes(std::size_t(301) * 197 * 4);
    std::uint32_t s = 12345;
    for (auto& b : bytes) b = std::uint8_t((s = s * 1103515245u + 12345u) >> 24);
    // 301 × 197 shrinks to 64 × 42 and neither side divides evenly, so boxes differ in size: some
    // are 4 columns wide and others 5. Each limit object sits in its own block, so the first is
    // gone before the second is made.
    Image img = picture(301, 197, bytes);
    std::vector<std::uint8_t> one, many;
    {
        ThreadLimit limit(1);
        one = img.downscaled(64).data;
    }
    {
        ThreadLimit limit(8);
        many = img.downscaled(64).data;
    }
    EXPECT_EQ(one, many);
}

}  // namespace
}  // namespace kestrova::pixels
