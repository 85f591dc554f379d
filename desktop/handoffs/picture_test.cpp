#include "desktop/handoffs/picture.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/base64.h"
#include "testing/scratch_dir.h"

// GCC sees the malloc/free pairs below through inlining and takes them for mismatches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The largest single allocation made through operator new while `g_watch` is on: the budget
// test shows that a huge picture is refused before any pixel buffer is reserved.
namespace {
std::atomic<bool> g_watch{false};
std::atomic<size_t> g_largest{0};
}  // namespace

void* operator new(size_t n) {
    if (g_watch.load(std::memory_order_relaxed)) {
        size_t seen = g_largest.load();
        while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
        }
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    return operator new(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using Scratch = testing::ScratchDir;

bool have_convert() {
    return std::system("convert -version > /dev/null 2>&1") == 0;
}

int run(const std::string& cmd) {
    return std::system(cmd.c_str());
}

// A picture with smooth gradients, hard edges and noise, so that a wrong tap or weight shows.
std::vector<uint8_t> test_rgba(uint32_t w, uint32_t h, uint32_t seed = 7) {
    std::vector<uint8_t> px(size_t{w} * h * 4);
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t{y} * w + x) * 4];
            p[0] = static_cast<uint8_t>(x * 255 / std::max(1u, w - 1));
            p[1] = ((x / 37 + y / 23) % 2) ? 230 : 20;
            p[2] = static_cast<uint8_t>(rng() & 0xff);
            p[3] = 255;
        }
    }
    return px;
}

std::vector<uint8_t> rgb_of(const std::vector<uint8_t>& rgba) {
    std::vector<uint8_t> rgb(rgba.size() / 4 * 3);
    for (size_t i = 0; i < rgba.size() / 4; ++i) std::memcpy(&rgb[3 * i], &rgba[4 * i], 3);
    return rgb;
}

struct Diff {
    int max = 0;
    double mean = 0;
};
Diff compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    Diff d;
    EXPECT_EQ(a.size(), b.size());
    if (a.size() != b.size() || a.empty()) return d;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const int e = std::abs(int(a[i]) - int(b[i]));
        d.max = std::max(d.max, e);
        sum += e;
    }
    d.mean = sum / double(a.size());
    return d;
}

TEST(ShrinkSize, FollowsTheSideAndAreaLimits) {
    struct Case {
        uint32_t w, h, want_w, want_h;
    };
    const Case cases[] = {
        {4000, 3000, 1238, 928},  // area factor ~0.3096
        {1920, 1080, 1429, 804},  // area factor ~0.7447
        {3000, 500, 1567, 261},   // side factor; 3000 × (1568/3000) falls just below 1568
        {1568, 700, 1568, 700},   // the side limit itself is allowed
        {1, 5000, 1, 1568},       // the short side never drops below 1
        {1000, 1000, 1000, 1000}, {1, 1, 1, 1}, {1150, 1000, 1150, 1000},  // exactly the area limit
        {1072, 1073, 1071, 1072},                                          // just over it
    };
    for (const auto& c : cases) {
        const Size s = shrunk_size(c.w, c.h);
        EXPECT_EQ(s.width, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(s.height, c.want_h) << c.w << "x" << c.h;
    }
}

TEST(ShrinkRgba, RepliesWithTheShrunkJpegAndBothSizes) {
    struct Case {
        uint32_t w, h, want_w, want_h;
    };
    const Case cases[] = {
        {4000, 3000, 1238, 928}, {1920, 1080, 1429, 804}, {3000, 500, 1567, 261},
        {1568, 700, 1568, 700},  {1, 5000, 1, 1568},
    };
    for (const auto& c : cases) {
        const auto rgba = test_rgba(c.w, c.h);
        auto reply = shrink_rgba(rgba, c.w, c.h);
        ASSERT_TRUE(reply) << reply.error();
        const std::string text = reply->dump();
        // Keys keep the record's order.
        EXPECT_EQ(text.find("{\"mimeType\":\"image/jpeg\",\"dataBase64\":\""), 0u);
        const std::string tail = "\",\"width\":" + std::to_string(c.want_w) +
                                 ",\"height\":" + std::to_string(c.want_h) +
                                 ",\"originalWidth\":" + std::to_string(c.w) +
                                 ",\"originalHeight\":" + std::to_string(c.h) + "}";
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
        auto jpeg = platform::base64::decode((*reply)["dataBase64"].get<std::string>());
        ASSERT_TRUE(jpeg);
        auto header = read_header(*jpeg);
        ASSERT_TRUE(header) << header.error();
        EXPECT_EQ(header->format, Format::Jpeg);
        EXPECT_EQ(header->width, c.want_w);
        EXPECT_EQ(header->height, c.want_h);
    }
}

// Our triangle resize beside ImageMagick's (`-filter Triangle -resize WxH!`, which works on the
// sRGB values as stored, like ours). ImageMagick works in 16-bit quanta and rounds twice on the
// way to 8 bits, ours rounds the float sum once: no channel may be off by more than 1 level, and
// on average (about a quarter of the values off by that one level) less than half a level.
TEST(ShrinkPixels, MatchImageMagicksTriangleFilter) {
    if (!have_convert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    Scratch dir;
    struct Case {
        uint32_t w, h;
    };
    for (const Case c : {Case{2400, 1600}, Case{3000, 500}, Case{700, 2600}}) {
        const auto rgba = test_rgba(c.w, c.h, c.w);
        auto png = encode_png(rgba, c.w, c.h);
        ASSERT_TRUE(png) << png.error();
        testing::write_file(dir / "in.png", *png);
        const Size s = shrunk_size(c.w, c.h);
        const std::string geometry = std::to_string(s.width) + "x" + std::to_string(s.height) + "!";
        ASSERT_EQ(run("convert " + (dir / "in.png").string() + " -filter Triangle -resize " +
                      geometry + " -depth 8 " + (dir / "im.png").string()),
                  0);
        auto theirs = decode(testing::read_file(dir / "im.png"), 3);
        ASSERT_TRUE(theirs) << theirs.error();
        ASSERT_EQ(theirs->width, s.width);
        ASSERT_EQ(theirs->height, s.height);
        const auto ours = resize_rgb(rgba, c.w, c.h, 4, s.width, s.height);
        const Diff d = compare(ours, theirs->pixels);
        EXPECT_LE(d.max, 1) << c.w << "x" << c.h;
        EXPECT_LT(d.mean, 0.5) << c.w << "x" << c.h;

        // The whole road (decode, shrink, JPEG quality 85) beside `convert ... -quality 85`:
        // the same libjpeg encodes both, so the pictures differ by little more than the
        // encoder's own rounding of slightly different inputs (the noise channel of the fixture
        // makes that about one and a half levels on average).
        ASSERT_EQ(run("convert " + (dir / "in.png").string() + " -filter Triangle -resize " +
                      geometry + " -quality 85 " + (dir / "im.jpg").string()),
                  0);
        auto im_jpeg = decode(testing::read_file(dir / "im.jpg"), 3);
        ASSERT_TRUE(im_jpeg) << im_jpeg.error();
        auto reply = shrink_image_bytes(*png);
        ASSERT_TRUE(reply) << reply.error();
        auto our_jpeg =
            decode(*platform::base64::decode((*reply)["dataBase64"].get<std::string>()), 3);
        ASSERT_TRUE(our_jpeg) << our_jpeg.error();
        const Diff j = compare(our_jpeg->pixels, im_jpeg->pixels);
        EXPECT_LT(j.mean, 2.5) << c.w << "x" << c.h;
    }
}

// The streaming road (rows straight from the decoder into the shrink, on a second thread for
// large pictures) gives exactly what a whole decode followed by shrink_rgba gives, for PNG and
// JPEG, shrunk or kept.
TEST(ShrinkImageBytes, EqualsDecodeThenShrinkRgba) {
    for (const auto& [w, h] :
         {std::pair{3000u, 2000u}, std::pair{2100u, 1300u}, std::pair{640u, 480u}}) {
        const auto rgba = test_rgba(w, h);
        auto png = encode_png(rgba, w, h);
        ASSERT_TRUE(png);
        auto jpeg = encode_jpeg(rgb_of(rgba), w, h, 92);
        ASSERT_TRUE(jpeg);
        for (const std::string* file : {&*png, &*jpeg}) {
            auto streamed = shrink_image_bytes(*file);
            ASSERT_TRUE(streamed) << streamed.error();
            auto whole = decode(*file, 4);
            ASSERT_TRUE(whole) << whole.error();
            auto direct = shrink_rgba(whole->pixels, whole->width, whole->height);
            ASSERT_TRUE(direct) << direct.error();
            EXPECT_EQ(streamed->dump(), direct->dump());
        }
    }
}

TEST(ShrinkImageBytes, DropsAlphaWithoutBlending) {
    // Fully transparent red: dropping alpha keeps red, blending over black would not.
    std::vector<uint8_t> rgba(64 * 64 * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = 250;
        rgba[i + 1] = 10;
        rgba[i + 2] = 10;
        rgba[i + 3] = 0;
    }
    auto png = encode_png(rgba, 64, 64);
    ASSERT_TRUE(png);
    auto reply = shrink_image_bytes(*png);
    ASSERT_TRUE(reply) << reply.error();
    auto jpeg = platform::base64::decode((*reply)["dataBase64"].get<std::string>());
    ASSERT_TRUE(jpeg);
    auto back = decode(*jpeg, 3);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->channels, 3u);
    EXPECT_NEAR(back->pixels[0], 250, 6);
    EXPECT_NEAR(back->pixels[1], 10, 6);
}

// PNG colour types and layouts that ImageMagick writes decode to the same pixels as the
// plain RGB file they came from.
TEST(Decode, ReadsEveryPngLayout) {
    if (!have_convert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    Scratch dir;
    const uint32_t w = 97, h = 61;
    auto rgba = test_rgba(w, h);
    // Few enough colours for a palette file to hold them all.
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] &= 0xf0;
        rgba[i + 2] = rgba[i + 1];
    }
    auto png = encode_png(rgba, w, h);
    ASSERT_TRUE(png);
    testing::write_file(dir / "in.png", *png);
    const auto want = rgb_of(rgba);
    struct Case {
        const char* name;
        const char* options;
        int tolerance;
    };
    const Case cases[] = {
        {"interlaced", "-interlace PNG", 0},
        {"sixteen", "-depth 16 -define png:bit-depth=16", 0},
        {"palette", "-type Palette", 0},
        {"rgb", "-type TrueColor", 0},
        {"with-alpha", "-type TrueColorAlpha", 0},
    };
    for (const auto& c : cases) {
        const auto out = dir / (std::string(c.name) + ".png");
        ASSERT_EQ(
            run("convert " + (dir / "in.png").string() + " " + c.options + " PNG:" + out.string()),
            0)
            << c.name;
        auto got = decode(testing::read_file(out), 3);
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        EXPECT_EQ(got->width, w);
        EXPECT_EQ(got->height, h);
        EXPECT_LE(compare(got->pixels, want).max, c.tolerance) << c.name;
        auto four = decode(testing::read_file(out), 4);
        ASSERT_TRUE(four);
        for (size_t i = 3; i < four->pixels.size(); i += 4) ASSERT_EQ(four->pixels[i], 255);
    }
    // Grey keeps R = G = B.
    ASSERT_EQ(run("convert " + (dir / "in.png").string() + " -colorspace Gray -type Grayscale " +
                  (dir / "gray.png").string()),
              0);
    auto gray = decode(testing::read_file(dir / "gray.png"), 3);
    ASSERT_TRUE(gray) << gray.error();
    for (size_t i = 0; i < gray->pixels.size(); i += 3) {
        ASSERT_EQ(gray->pixels[i], gray->pixels[i + 1]);
        ASSERT_EQ(gray->pixels[i], gray->pixels[i + 2]);
    }
    // CMYK JPEG comes back close to the RGB it was made from.
    ASSERT_EQ(run("convert " + (dir / "in.png").string() + " -colorspace CMYK -quality 95 " +
                  (dir / "cmyk.jpg").string()),
              0);
    auto cmyk = decode(testing::read_file(dir / "cmyk.jpg"), 3);
    ASSERT_TRUE(cmyk) << cmyk.error();
    EXPECT_LT(compare(cmyk->pixels, want).mean, 8.0);
}

// A PNG whose header claims 20000×10000 with a few bytes of data behind it.
std::string huge_png_header() {
    std::string s("\x89PNG\r\n\x1a\n", 8);
    auto be32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
    };
    be32(13);
    const size_t crc_from = s.size();
    s += "IHDR";
    be32(20000);
    be32(10000);
    s += std::string("\x08\x02\x00\x00\x00", 5);
    // CRC-32 of the chunk type and data.
    uint32_t crc = 0xffffffffu;
    for (size_t i = crc_from; i < s.size(); ++i) {
        crc ^= static_cast<uint8_t>(s[i]);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    be32(crc ^ 0xffffffffu);
    be32(2);
    s += "IDAT";
    s += std::string("\x78\x9c", 2);
    be32(0);
    return s;
}

// A valid small JPEG whose frame header is patched to claim 20000×10000.
std::string huge_jpeg_header() {
    std::vector<uint8_t> rgb(16 * 16 * 3, 128);
    std::string jpeg = *encode_jpeg(rgb, 16, 16, 85);
    const size_t sof = jpeg.find("\xFF\xC0");
    EXPECT_NE(sof, std::string::npos);
    jpeg[sof + 5] = static_cast<char>(10000 >> 8);
    jpeg[sof + 6] = static_cast<char>(10000 & 0xff);
    jpeg[sof + 7] = static_cast<char>(20000 >> 8);
    jpeg[sof + 8] = static_cast<char>(20000 & 0xff);
    return jpeg;
}

TEST(PixelBudget, RefusesTwoHundredMegapixelsBeforeAllocating) {
    const std::string want =
        "could not read that image: the picture is 20000\u00d710000 pixels, more than the 100 "
        "megapixels allowed";
    for (const std::string& file : {huge_png_header(), huge_jpeg_header()}) {
        auto header = read_header(file);
        ASSERT_FALSE(header);
        g_largest = 0;
        g_watch = true;
        auto reply = shrink_image_bytes(file);
        auto whole = decode(file, 4);
        g_watch = false;
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), want);
        ASSERT_FALSE(whole);
        EXPECT_EQ(unreadable(whole.error()), want);
        EXPECT_LT(g_largest.load(), size_t{1} << 20) << "a pixel buffer was reserved";
    }
}

TEST(ShrinkImageBytes, RefusesWhatItCannotRead) {
    struct Case {
        std::string bytes;
        std::string want_prefix;
    };
    auto png = *encode_png(test_rgba(40, 40), 40, 40);
    auto jpeg = *encode_jpeg(rgb_of(test_rgba(40, 40)), 40, 40, 85);
    const Case cases[] = {
        {"", "could not read that image: the format is not PNG or JPEG"},
        {"GIF89a....", "could not read that image: the format is not PNG or JPEG"},
        {"{\"a\":1}", "could not read that image: the format is not PNG or JPEG"},
        {png.substr(0, png.size() / 2), "could not read that image: "},
        {png.substr(0, 20), "could not read that image: "},
        {jpeg.substr(0, 30), "could not read that image: "},
    };
    for (const auto& c : cases) {
        auto reply = shrink_image_bytes(c.bytes);
        ASSERT_FALSE(reply) << c.bytes.size();
        EXPECT_EQ(reply.error().rfind(c.want_prefix, 0), 0u) << reply.error();
        EXPECT_GT(reply.error().size(), std::string("could not read that image: ").size());
    }
}

}  // namespace
}  // namespace kestrova::desktop
