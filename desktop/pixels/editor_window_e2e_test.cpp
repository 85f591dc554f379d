// The image editor in the real program window, driven through the web engine's WebDriver under
// a virtual display: a fixture picture is opened through the panel's file input, a blur radius
// is set on the slider (a live preview follows), the blur is applied at full size and the result
// saved to the downloads folder. The saved PNG must hold exactly the pixel engine's own result.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/handoffs/picture.h"
#include "pixels/filter.h"
#include "platform/base64.h"
#include "testing/webdriver.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Driver = kestrova::testing::WebDriver;
using namespace std::chrono_literals;

// An opaque picture with gradients and grain, so a blur changes every pixel differently.
kestrova::pixels::Image fixture(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> bytes(std::size_t(w) * h * 4);
    std::uint32_t seed = 99;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            std::uint8_t* p = &bytes[(std::size_t(y) * w + x) * 4];
            p[0] = std::uint8_t(x * 255 / w);
            p[1] = std::uint8_t(y * 255 / h);
            p[2] = std::uint8_t(seed >> 24);
            p[3] = 255;
        }
    }
    return std::move(*kestrova::pixels::Image::from_vec(w, h, std::move(bytes)));
}

class EditorWindow : public kestrova::testing::WindowTest {
  protected:
    EditorWindow() : WindowTest("kestrova-editor-e2e-") {}

    void SetUp() override {
        make_folders();
        fs::create_directories(home_ / "Downloads");
        setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
        unsetenv("XDG_DOWNLOAD_DIR");
        start_driver();
    }
};

TEST_F(EditorWindow, BlurAppliedAndSavedEqualsTheEnginesResult) {
    const std::uint32_t w = 96, h = 64;
    const kestrova::pixels::Image source = fixture(w, h);
    auto png = kestrova::desktop::encode_png(source.data, w, h);
    ASSERT_TRUE(png) << png.error();

    Driver d(port_, 30s);
    ASSERT_TRUE(d.start(KESTROVA_DESKTOP_BINARY));
    d.click("[data-testid=rail-image]");
    d.wait_for("the image editor", "return !!document.querySelector('[data-testid=ie-file]')");

    // The picture arrives through the panel's file input, as a chosen file does.
    d.js(R"JS(
        const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
        const dt = new DataTransfer();
        dt.items.add(new File([bytes], 'fixture.png', {type: 'image/png'}));
        const input = document.querySelector('[data-testid=ie-file]');
        input.files = dt.files;
        input.dispatchEvent(new Event('change', {bubbles: true}));
    )JS",
         json::array({kestrova::platform::base64::encode(*png)}));
    d.wait_for("the opened picture",
               "const m = document.querySelector('[data-testid=ie-meta]');"
               " return m && m.textContent.includes('96\u00d764');");

    // The radius slider moved as a hand moves it: several positions, then let go.
    d.js(R"JS(
        const slider = document.querySelector('[data-testid=ie-control-blur_radius]');
        const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
        for (const p of [520, 560, 600, 640]) {
            set.call(slider, String(p));
            slider.dispatchEvent(new Event('input', {bubbles: true}));
        }
    )JS");
    d.wait_for("a live preview",
               "return document.querySelector('[data-testid=ie-meta]').textContent"
               ".includes('preview');");
    const std::string shown =
        d.js("return document.querySelector('[data-testid=ie-value-blur_radius]').textContent")
            .get<std::string>();
    const double radius = std::stod(shown);
    EXPECT_GT(radius, 5.0) << shown;

    d.click("[data-testid=ie-apply]");
    d.wait_for("the applied blur",
               "const u = document.querySelector('[data-testid=ie-undo]');"
               " return u && !u.disabled && !document.querySelector('[data-testid=ie-busy]');");
    d.screenshot(artifacts_ / "editor-blurred.png");
    d.click("[data-testid=ie-save]");
    const json status = d.wait_for(
        "the saved file",
        "const s = document.querySelector('[data-testid=ie-status]');"
        " return s && s.textContent.startsWith('Saved to ') ? s.textContent.slice(9) : null;");
    d.quit();
    ASSERT_TRUE(status.is_string());
    const fs::path saved = status.get<std::string>();
    EXPECT_EQ(saved, home_ / "Downloads" / "fixture.png");

    std::ifstream in(saved, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto decoded = kestrova::desktop::decode(bytes.str(), 4);
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->width, w);
    ASSERT_EQ(decoded->height, h);
    auto want = kestrova::pixels::run_at("gaussian_blur", source, {0, 0, w, h},
                                         {{"blur_radius", radius}}, 1.0);
    ASSERT_TRUE(want);
    EXPECT_NE(want->data, source.data);
    EXPECT_TRUE(decoded->pixels == want->data) << "the saved picture differs from the engine's";
}

}  // namespace
