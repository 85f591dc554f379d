/*
 * Checks the catalogue's static data, the lookup by id, the resolution of control values and the
 * errors of the runner. The tables repeat the expected data in full, so a change to a filter's
 * description table must be made here as well. Resolution is tested on the filter's spec alone,
 * without a picture, while the runner tests use a small uniform picture and compare the whole
 * error message. One death test covers reading a parameter that was not declared.
 */
#include "pixels/filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace kestrova::pixels {
namespace {

TEST(Catalogue, ListsTheEightFiltersInOrderWithGroupsAndMargins) {
    struct Row {
        const char *id, *label, *group;
        std::size_t margin;
    };
    // The order matters, since row i is compared with catalogue entry i.
    const Row rows[] = {
        {"gaussian_blur", "Gaussian Blur", "Blur", 750},  {"lens_blur", "Lens Blur", "Blur", 101},
        {"motion_blur", "Motion Blur", "Blur", 501},      {"twirl", "Twirl", "Distort", 0},
        {"add_noise", "Add Noise", "Noise", 0},           {"mosaic", "Mosaic", "Pixelate", 0},
        {"unsharp_mask", "Unsharp Mask", "Sharpen", 750}, {"emboss", "Emboss", "Stylize", 101},
    };
    auto all = catalogue();
    // Must stop the test on a mismatch, because the loop indexes the rows by the catalogue's size.
    ASSERT_EQ(all.size(), std::size(rows));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const FilterSpec& s = all[i]->spec();
        EXPECT_EQ(s.id, rows[i].id);
        EXPECT_EQ(s.label, rows[i].label);
        EXPECT_EQ(s.group, rows[i].group);
        EXPECT_EQ(s.margin, rows[i].margin);
        // Compares pointers: the lookup must return the catalogue's own object, not an equal one.
        EXPECT_EQ(find(rows[i].id), all[i]);
    }
}

TEST(Catalogue, ControlsHaveTheirRangesUnitsAndFlags) {
    struct Row {
        const char *filter, *key, *label, *unit;
        double min, max, step, def;
        bool scales, log;
    };
    // One flat list for all filters, in catalogue order and then in each filter's control order.
    const Row rows[] = {
        {"gaussian_blur", "blur_radius", "Radius", " px", 0.1, 250, 0.1, 5, true, true},
        {"lens_blur", "lens_radius", "Radius", " px", 1, 100, 0.5, 10, true, true},
        {"lens_blur", "lens_brightness", "Brightness", "%", 0, 100, 1, 0, false, false},
        {"lens_blur", "lens_threshold", "Threshold", " levels", 0, 255, 1, 255, false, false},
        {"motion_blur", "motion_angle", "Angle", "\u00b0", -90, 90, 1, 0, false, false},
        {"motion_blur", "motion_distance", "Distance", " px", 1, 1000, 1, 20, true, true},
        {"twirl", "twirl_angle", "Angle", "\u00b0", -999, 999, 1, 50, false, false},
        {"add_noise", "noise_amount", "Amount", "%", 0.1, 100, 0.1, 10, false, true},
        {"add_noise", "noise_colour", "Colour", "%", 0, 100, 1, 0, false, false},
        {"mosaic", "mosaic_cell", "Cell size", " px", 2, 200, 1, 10, true, true},
        {"unsharp_mask", "sharpen_amount", "Amount", "%", 1, 500, 1, 100, false, false},
        {"unsharp_mask", "sharpen_radius", "Radius", " px", 0.1, 250, 0.1, 1, true, true},
        {"unsharp_mask", "sharpen_threshold", "Threshold", " levels", 0, 255, 1, 0, false, false},
        {"emboss", "emboss_angle", "Angle", "\u00b0", -180, 180, 1, 135, false, false},
        {"emboss", "emboss_height", "Height", " px", 1, 100, 1, 3, true, true},
        {"emboss", "emboss_amount", "Amount", "%", 1, 500, 1, 100, false, false},
    };
    // Runs on across the filters instead of starting again for each, so it is the position in the
    // flat list.
    std::size_t seen = 0;
    for (const Filter* f : catalogue()) {
        for (const ControlSpec& c : f->spec().controls) {
            // Stops before the list is overrun if a filter has gained a control; the check after
            // the loops catches a control that has gone.
            ASSERT_LT(seen, std::size(rows));
            const Row& r = rows[seen++];
            EXPECT_EQ(f->spec().id, r.filter);
            EXPECT_EQ(c.key, r.key);
            EXPECT_EQ(c.label, r.label);
            EXPECT_EQ(c.unit, r.unit);
            // These are exact comparisons: both sides come from the same decimal literals, so even
            // 0.1 matches bit for bit.
            EXPECT_EQ(c.min, r.min);
            EXPECT_EQ(c.max, r.max);
            EXPECT_EQ(c.step, r.step);
            EXPECT_EQ(c.default_value, r.def);
            EXPECT_EQ(c.scales_with_picture, r.scales) << c.key;
            EXPECT_EQ(c.log_curve, r.log) << c.key;
            // Every control text names its filter first.
            EXPECT_EQ(c.description.substr(0, f->spec().label.size() + 2),
                      std::string(f->spec().label) + ": ")
                << c.key;
        }
    }
    EXPECT_EQ(seen, std::size(rows));
}

// Spot checks of three texts, among them the em dash, which must survive as the same UTF-8 bytes.
TEST(Catalogue, DescriptionsAreTheExactTexts) {
    EXPECT_EQ(find("motion_blur")->spec().description,
              "Streaks the picture as if it moved while the shutter was open: every pixel becomes "
              "the mean of a straight line through it, Distance long, at Angle. The streak runs "
              "both ways from each pixel.");
    EXPECT_EQ(find("twirl")->spec().controls[0].description,
              "Twirl: how far the centre turns, in degrees, -999 to 999; above 0 clockwise, below "
              "anticlockwise. 50 is a gentle swirl, 300 and up a whirlpool.");
    EXPECT_EQ(find("lens_blur")->spec().controls[0].description,
              "Lens Blur: the radius of the disc every pixel is spread over, in pixels, 1 to 100 "
              "\u2014 the size of a bokeh ball. 3 to 8 is a soft background, 15 to 40 a portrait "
              "lens wide open, 60 and up a dream.");
}

TEST(Find, IsExactAndCaseSensitive) {
    EXPECT_NE(find("mosaic"), nullptr);
    // No folding of case, no trimming of spaces, and an empty id finds nothing.
    EXPECT_EQ(find("Mosaic"), nullptr);
    EXPECT_EQ(find("mosaic "), nullptr);
    EXPECT_EQ(find(""), nullptr);
}

// Resolves the values and reads one parameter. On failure it returns NaN, which compares unequal
// to everything, so the caller's check fails too instead of reading a missing result.
double resolved(const char* id, std::map<std::string, double> values, double scale,
                const char* key) {
    auto p = find(id)->spec().resolve_at(values, scale);
    EXPECT_TRUE(p.has_value());
    return p ? p->get(key) : std::nan("");
}

TEST(ResolveAt, ClampsFullSizeValuesThenScalesLengths) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* id;
        std::map<std::string, double> values;
        double scale;
        const char* key;
        double want;
    };
    // Each row gives the input, the scale and the one parameter to read. The first takes the
    // default: 5 × 0.5 = 2.5. The row with 400 at scale 0.25 fixes the order of steps: clamping
    // first gives 250 and then 62.5, while scaling first would give 100. The cell of 1 is raised
    // to 2 and then scaled to 0.5, below its own minimum. Angles and percentages are clamped but
    // not scaled.
    const Case cases[] = {
        {"gaussian_blur", {}, 0.5, "blur_radius", 2.5},
        {"gaussian_blur", {{"blur_radius", 0}}, 1, "blur_radius", 0.1},
        {"gaussian_blur", {{"blur_radius", 1000}}, 1, "blur_radius", 250},
        {"gaussian_blur", {{"blur_radius", 400}}, 0.25, "blur_radius", 62.5},
        // A scale that is 0, negative, infinite or not a number counts as 1.
        {"gaussian_blur", {{"blur_radius", 8}}, 0, "blur_radius", 8},
        {"gaussian_blur", {{"blur_radius", 8}}, -1, "blur_radius", 8},
        {"gaussian_blur", {{"blur_radius", 8}}, nan, "blur_radius", 8},
        {"gaussian_blur", {{"blur_radius", 8}}, inf, "blur_radius", 8},
        // Values that are not finite take the default, unclamped.
        {"gaussian_blur", {{"blur_radius", nan}}, 1, "blur_radius", 5},
        {"gaussian_blur", {{"blur_radius", -inf}}, 1, "blur_radius", 5},
        {"motion_blur", {{"motion_angle", 120}}, 0.5, "motion_angle", 90},
        {"motion_blur", {{"motion_angle", 120}}, 0.5, "motion_distance", 10},
        {"mosaic", {{"mosaic_cell", 1}}, 0.25, "mosaic_cell", 0.5},
        {"add_noise", {{"noise_amount", 50}}, 0.25, "noise_amount", 50},
        {"emboss", {{"emboss_height", 10}}, 0.5, "emboss_height", 5},
        {"emboss", {{"emboss_angle", -400}}, 0.5, "emboss_angle", -180},
    };
    for (const Case& c : cases) {
        // The scales in use are powers of two or fall back to 1, so the products are exact and the
        // doubles can be compared for equality.
        EXPECT_EQ(resolved(c.id, c.values, c.scale, c.key), c.want)
            << c.id << " " << c.key << " at scale " << c.scale;
    }
}

TEST(ResolveAt, YieldsEveryControlInTableOrder) {
    // Just the last control is given; the other two must still appear, with their defaults, ahead
    // of it.
    auto p = find("unsharp_mask")->spec().resolve_at({{"sharpen_threshold", 4}}, 1);
    ASSERT_TRUE(p.has_value());
    // Guards the three index reads below.
    ASSERT_EQ(p->values().size(), 3u);
    EXPECT_EQ(p->values()[0], (std::pair<std::string_view, double>{"sharpen_amount", 100}));
    EXPECT_EQ(p->values()[1], (std::pair<std::string_view, double>{"sharpen_radius", 1}));
    EXPECT_EQ(p->values()[2], (std::pair<std::string_view, double>{"sharpen_threshold", 4}));
}

TEST(ResolveAt, UnknownKeyNamesTheFilterAndItsKeys) {
    auto p = find("gaussian_blur")->spec().resolve_at({{"radius", 3}}, 1);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(),
              "'radius' is not a control of Gaussian Blur, which takes blur_radius");
    // A valid key next to the unknown one does not hide it, and the message lists all the filter's
    // keys in table order.
    p = find("unsharp_mask")->spec().resolve_at({{"sharpen_amount", 3}, {"zz", 1}}, 1);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(),
              "'zz' is not a control of Unsharp Mask, which takes sharpen_amount, sharpen_radius, "
              "sharpen_threshold");
}

TEST(ParamsDeathTest, UndeclaredKeyAborts) {
    // The engine's pool threads may already run: re-execute rather than fork a copy of them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An empty request is valid, so the parameters exist and hold just the twirl angle.
    auto p = find("twirl")->spec().resolve_at({}, 1);
    ASSERT_TRUE(p.has_value());
    // The second argument is matched as a pattern against what the dying process wrote to stderr,
    // so it need only be part of that output.
    EXPECT_DEATH((void)p->get("blur_radius"),
                 "'blur_radius' is not a control this filter declared");
}

// All four bytes of each pixel are 90, alpha included. The result of from_vec is used unchecked,
// since the vector has exactly w · h · 4 bytes.
Image grey(std::uint32_t w, std::uint32_t h) {
    return std::move(*Image::from_vec(w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 90)));
}

TEST(RunAt, ReportsErrorsInOrder) {
    Image img = grey(100, 50);
    struct Case {
        const char* id;
        Rect area;
        std::map<std::string, double> values;
        const char* text;
    };
    // Besides the texts, the rows fix the order of the checks: filter, then controls, then area.
    // The edges are missed by one pixel: 90 + 11 = 101 in a width of 100, and 45 + 6 = 51 in a
    // height of 50. The last row has both a wrong key and a wrong area, and the key is what gets
    // reported.
    const Case cases[] = {
        {"Gaussian Blur", {0, 0, 10, 10}, {}, "there is no filter called 'Gaussian Blur'"},
        // An unknown filter is reported before an unknown control or a bad area.
        {"sepia", {0, 0, 0, 0}, {{"x", 1}}, "there is no filter called 'sepia'"},
        {"gaussian_blur",
         {0, 0, 0, 5},
         {},
         "the area Rect { x: 0, y: 0, w: 0, h: 5 } is not inside a 100\u00d750 image"},
        {"gaussian_blur",
         {0, 0, 5, 0},
         {},
         "the area Rect { x: 0, y: 0, w: 5, h: 0 } is not inside a 100\u00d750 image"},
        {"gaussian_blur",
         {90, 0, 11, 5},
         {},
         "the area Rect { x: 90, y: 0, w: 11, h: 5 } is not inside a 100\u00d750 image"},
        {"gaussian_blur",
         {0, 45, 5, 6},
         {},
         "the area Rect { x: 0, y: 45, w: 5, h: 6 } is not inside a 100\u00d750 image"},
        // x + w wraps to 1 in 32 bits; it must still be refused.
        {"mosaic",
         {4294967295u, 0, 2, 5},
         {},
         "the area Rect { x: 4294967295, y: 0, w: 2, h: 5 } is not inside a 100\u00d750 image"},
        {"gaussian_blur",
         {90, 0, 11, 5},
         {{"radius", 2}},
         "'radius' is not a control of Gaussian Blur, which takes blur_radius"},
    };
    for (const Case& c : cases) {
        auto out = run_at(c.id, img, c.area, c.values, 1);
        // Stops here on a success, since reading the error of a result that holds a picture is
        // undefined.
        ASSERT_FALSE(out.has_value()) << c.text;
        EXPECT_EQ(out.error().message(), c.text);
    }
    // An area that ends exactly on the right and bottom edges is allowed: 90 + 10 = 100 and 0 + 50
    // = 50. The result has the size of the whole picture, not of the area.
    auto ok = run_at("gaussian_blur", img, Rect{90, 0, 10, 50}, {}, 1);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->width, 100u);
    EXPECT_EQ(ok->height, 50u);
}

}  // namespace
}  // namespace kestrova::pixels
