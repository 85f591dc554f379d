// Clipboard pictures on a virtual display, with xclip as the other program: it seeds pictures
// and text for our reader and fetches what our owner offers.

#include "desktop/handoffs/clipboard.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base64.h"
#include "testing/scratch_dir.h"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using Scratch = testing::ScratchDir;
using namespace std::chrono_literals;

// Noise, so that the PNG stays large and the transfers go in INCR steps.
std::vector<uint8_t> noise_rgba(uint32_t w, uint32_t h) {
    std::vector<uint8_t> px(size_t{w} * h * 4);
    std::mt19937 rng(11);
    for (size_t i = 0; i < px.size(); ++i) px[i] = (i % 4 == 3) ? 255 : rng() & 0xff;
    return px;
}

bool have_xclip() {
    return std::system("command -v xclip > /dev/null 2>&1") == 0;
}

// Hands the clipboard to xclip, which keeps serving it in the background.
void xclip_offer(const fs::path& file, const char* type) {
    const std::string cmd = std::string("xclip -selection clipboard -t ") + type + " -i '" +
                            file.string() + "' > /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The xclip that stays behind takes the selection only after the one we ran has returned,
    // and until then the previous test's xclip still answers: wait until the clipboard gives
    // these very bytes.
    const std::string same = std::string("xclip -selection clipboard -t ") + type +
                             " -o 2>/dev/null | cmp -s - '" + file.string() + "'";
    for (int i = 0; i < 500; ++i) {
        if (std::system(same.c_str()) == 0) return;
        std::this_thread::sleep_for(10ms);
    }
    FAIL() << "xclip never offered " << file;
}

class Clipboard : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_xclip()) GTEST_SKIP() << "xclip is not installed";
    }
    Scratch dir;
};

// The reads come before any write: once we own the clipboard, we stay its owner until
// another program takes it.
TEST_F(Clipboard, EmptyOrTextOnlyGivesNothing) {
    auto empty = read_clipboard_image();
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_FALSE(empty->has_value());

    testing::write_file(dir / "text.txt", "just words");
    xclip_offer(dir / "text.txt", "UTF8_STRING");
    auto text = read_clipboard_image();
    ASSERT_TRUE(text) << text.error();
    EXPECT_FALSE(text->has_value());
}

TEST_F(Clipboard, ReadsAPictureThatXclipOffersShrunk) {
    const uint32_t w = 2000, h = 1500;
    auto png = encode_png(noise_rgba(w, h), w, h);
    ASSERT_TRUE(png);
    ASSERT_GT(png->size(), size_t{1} << 20);  // large enough for xclip's INCR steps
    testing::write_file(dir / "pic.png", *png);
    xclip_offer(dir / "pic.png", "image/png");
    auto got = read_clipboard_image();
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(got->has_value());
    const auto& p = **got;
    EXPECT_EQ(p["width"], 1238);
    EXPECT_EQ(p["height"], 928);
    EXPECT_EQ(p["originalWidth"], w);
    EXPECT_EQ(p["originalHeight"], h);
    // The same picture as shrinking the file's bytes directly.
    EXPECT_EQ(p.dump(), shrink_image_bytes(*png)->dump());
}

TEST_F(Clipboard, RefusesAHugePictureWithItsReason) {
    // A PNG header that claims 20000×10000; the reader never decodes it.
    std::string s("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);
    const unsigned char dims[] = {0, 0, 0x4e, 0x20, 0, 0, 0x27, 0x10, 8, 2, 0, 0, 0};
    s.append(reinterpret_cast<const char*>(dims), sizeof dims);
    uint32_t crc = 0xffffffffu;  // CRC-32 of "IHDR" and its data
    for (size_t i = 12; i < s.size(); ++i) {
        crc ^= static_cast<uint8_t>(s[i]);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xffffffffu;
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(crc >> shift));
    testing::write_file(dir / "huge.png", s);
    xclip_offer(dir / "huge.png", "image/png");
    auto got = read_clipboard_image();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              "could not read that image: the picture is 20000\u00d710000 pixels, more than the "
              "100 megapixels allowed");
}

TEST_F(Clipboard, WrittenPictureRoundTripsThroughXclip) {
    const uint32_t w = 640, h = 480;
    const auto rgba = noise_rgba(w, h);
    auto png = encode_png(rgba, w, h);
    ASSERT_TRUE(png);
    ASSERT_GT(png->size(), size_t{1} << 19);  // served in INCR steps
    auto written = write_clipboard_image(*png);
    ASSERT_TRUE(written) << written.error();

    const std::string targets = (dir / "targets").string();
    ASSERT_EQ(std::system(("xclip -selection clipboard -t TARGETS -o > '" + targets + "'").c_str()),
              0);
    EXPECT_NE(testing::read_file(targets).find("image/png"), std::string::npos);
    const std::string out = (dir / "out.png").string();
    ASSERT_EQ(std::system(("xclip -selection clipboard -t image/png -o > '" + out + "'").c_str()),
              0);
    auto back = decode(testing::read_file(out), 4);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->width, w);
    EXPECT_EQ(back->height, h);
    EXPECT_TRUE(back->pixels == rgba);

    // Our own reader fetches it from our own owner, through a connection of its own.
    auto mine = read_clipboard_image();
    ASSERT_TRUE(mine) << mine.error();
    ASSERT_TRUE(mine->has_value());
    EXPECT_EQ((**mine)["width"], w);

    // A second write replaces the picture; a small one goes in one piece.
    const auto small = noise_rgba(8, 8);
    ASSERT_TRUE(write_clipboard_image(*encode_png(small, 8, 8)));
    ASSERT_EQ(std::system(("xclip -selection clipboard -t image/png -o > '" + out + "'").c_str()),
              0);
    EXPECT_TRUE(decode(testing::read_file(out), 4)->pixels == small);

    // Bytes that are no picture are refused, and the clipboard keeps its picture.
    auto bad = write_clipboard_image("{\"not\":\"a picture\"}");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "could not read that image: the format is not PNG or JPEG");
    ASSERT_EQ(std::system(("xclip -selection clipboard -t image/png -o > '" + out + "'").c_str()),
              0);
    EXPECT_TRUE(decode(testing::read_file(out), 4)->pixels == small);
}

TEST(ClipboardLayout, TooFewBytesForTheSize) {
    EXPECT_EQ(shrink_clipboard_rgba(4, 4, std::string(63, '\0')).error(),
              "clipboard image had an unexpected byte layout");
    EXPECT_EQ(shrink_clipboard_rgba(0xffffffffu, 0xffffffffu, std::string(64, '\0')).error(),
              "clipboard image had an unexpected byte layout");
    EXPECT_TRUE(shrink_clipboard_rgba(4, 4, std::string(64, '\x7f')));
}

}  // namespace
}  // namespace kestrova::desktop
