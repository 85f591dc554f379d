// The image editor in the real program window, driven through the web engine's WebDriver under
// a virtual display: a fixture picture is opened through the panel's file input, a blur radius
// is set on the slider (a live preview follows), the blur is applied at full size and the result
// saved to the downloads folder. The saved PNG must hold exactly the pixel engine's own result.
// A picture opened from a file stays on the screen after another panel was shown over it, and the
// window's own close asks before unsaved edits are dropped.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/handoffs/picture.h"
#include "pixels/filter.h"
#include "platform/base64.h"
#include "testing/display_capture.h"
#include "testing/program_window.h"
#include "testing/webdriver.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Driver = kestrova::testing::WebDriver;
using Renderer = kestrova::testing::WebDriverServer::Renderer;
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

    // A program a failed test left running goes with it, so the next test finds only its own.
    void TearDown() override {
        driver_.stop();
        kestrova::testing::end_programs(KESTROVA_DESKTOP_BINARY, home_);
        WindowTest::TearDown();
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

// The fixture written where a person keeps pictures, for the page to open from the disk.
fs::path write_picture(const fs::path& home, std::uint32_t w, std::uint32_t h) {
    const kestrova::pixels::Image source = fixture(w, h);
    auto png = kestrova::desktop::encode_png(source.data, w, h);
    EXPECT_TRUE(png) << png.error();
    const fs::path path = home / "Pictures" / "fixture.png";
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << png.value_or("");
    return path;
}

// Opens `path` in the editor the way the file chooser's answer reaches the page: the engine hands
// the input the file from the disk and the page takes it from its change event. (Under the
// driver the engine answers the page's chooser itself, with the files given to the input.)
void open_from_disk(Driver& d, const fs::path& path) {
    const json found =
        d.call("POST", "element", {{"using", "css selector"}, {"value", "[data-testid=ie-file]"}});
    ASSERT_TRUE(found.is_object() && !found.empty()) << found;
    d.call("POST", "element/" + found.begin().value().get<std::string>() + "/value",
           {{"text", path.string()}});
}

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
};

Box box_of(Driver& d, const std::string& selector) {
    const json r = d.js("const b = document.querySelector(" + json(selector).dump() +
                        ").getBoundingClientRect();"
                        " return [Math.round(b.x), Math.round(b.y), Math.round(b.width),"
                        " Math.round(b.height)];");
    return {r[0].get<int>(), r[1].get<int>(), r[2].get<int>(), r[3].get<int>()};
}

// The mean colour of each cell of a cols x rows grid over an RGBA picture.
std::vector<std::array<double, 3>> cells(const std::uint8_t* rgba, int w, int h, int cols,
                                         int rows) {
    std::vector<std::array<double, 3>> out(static_cast<std::size_t>(cols) * rows);
    std::vector<int> count(out.size(), 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::size_t cell = static_cast<std::size_t>(y * rows / h) * cols + x * cols / w;
            const std::uint8_t* p = rgba + (static_cast<std::size_t>(y) * w + x) * 4;
            for (int c = 0; c < 3; ++c) out[cell][c] += p[c];
            ++count[cell];
        }
    }
    for (std::size_t i = 0; i < out.size(); ++i)
        for (auto& v : out[i]) v /= std::max(1, count[i]);
    return out;
}

// How far what the screen shows over the canvas is from the fixture: the largest difference of
// a cell's mean colour, 0 to 255. A picture on the screen is within a few levels (scaling and
// grain average out); an empty canvas shows its checkerboard, far from every dark cell.
double off_picture(const kestrova::pixels::Image& picture, const std::vector<std::uint8_t>& shown,
                   int w, int h) {
    if (shown.size() != static_cast<std::size_t>(w) * h * 4 || w <= 0 || h <= 0) return 255;
    const auto want = cells(picture.data.data(), static_cast<int>(picture.width),
                            static_cast<int>(picture.height), 6, 4);
    const auto got = cells(shown.data(), w, h, 6, 4);
    double worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i)
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(want[i][c] - got[i][c]));
    return worst;
}

// The window as the screen shows it, as a PNG beside the driver's screenshots.
void capture_window(pid_t pid, const fs::path& file) {
    const auto r = kestrova::testing::window_rect(pid);
    if (!r) return;
    kestrova::testing::capture_display((*r)[0], (*r)[1], (*r)[2], (*r)[3], file);
}

// A picture opened from a file, then another panel over it and back: the screen shows the picture
// again, in both themes and at both window sizes. Drawn with compositing on, as a desktop with a
// graphics card draws it (the canvas then has a layer of its own), and without.
class PictureAcrossPanels : public EditorWindow, public ::testing::WithParamInterface<Renderer> {};

TEST_P(PictureAcrossPanels, IsShownAgainAfterAnotherPanel) {
    driver_.stop();
    start_driver(GetParam());
    const std::string tag = kestrova::testing::WebDriverServer::name(GetParam());
    const std::uint32_t w = 1200, h = 800;
    const kestrova::pixels::Image source = fixture(w, h);
    const fs::path path = write_picture(home_, w, h);

    Driver d(port_, 30s);
    ASSERT_TRUE(d.start(KESTROVA_DESKTOP_BINARY));
    const auto pid = kestrova::testing::find_program(KESTROVA_DESKTOP_BINARY, home_);
    ASSERT_TRUE(pid);
    d.wait_for("the composer", "return document.documentElement.dataset.interactive === 'true'");
    d.click("[data-testid=rail-image]");
    d.wait_for("the image editor", "return !!document.querySelector('[data-testid=ie-file]')");
    open_from_disk(d, path);
    d.wait_for("the opened picture",
               "const m = document.querySelector('[data-testid=ie-meta]');"
               " return m && m.textContent === 'fixture \u00b7 1200\u00d7800';");

    // What the screen shows over the canvas, as the user sees it (the page's own reading of the
    // canvas would not do: reading it back draws it again).
    auto distance = [&]() {
        const auto win = kestrova::testing::window_rect(*pid);
        const Box c = box_of(d, "[data-testid=ie-canvas]");
        if (!win || c.w < 8 || c.h < 8) return 255.0;
        const auto shown = kestrova::testing::capture_screen((*win)[0] + c.x + 2,
                                                             (*win)[1] + c.y + 2, c.w - 4, c.h - 4);
        return off_picture(source, shown, c.w - 4, c.h - 4);
    };
    // Waits up to a few seconds for the picture on the screen; the last distance. The pointer
    // leaves the rail first, so the rail button's tooltip does not cover the picture.
    auto settled = [&]() {
        const auto [x, y] = d.centre("[data-testid=image-editor] h2");
        d.pointer(json::array({{{"type", "pointerMove"}, {"duration", 0}, {"x", x}, {"y", y}}}));
        double last = 255;
        for (int i = 0; i < 40 && (last = distance()) > 12; ++i) std::this_thread::sleep_for(100ms);
        return last;
    };
    EXPECT_LE(settled(), 12) << "the opened picture is not on the screen";

    auto away_and_back = [&](const std::string& panel, const std::string& shown_by,
                             const std::string& name) {
        SCOPED_TRACE(name);
        d.click("[data-testid=rail-" + panel + "]");
        d.wait_for("the " + panel + " panel", "return !!document.querySelector('" + shown_by +
                                                  "') && document.querySelector("
                                                  "'[data-testid=image-editor]').hidden");
        std::this_thread::sleep_for(300ms);
        d.click("[data-testid=rail-image]");
        d.wait_for("the editor again",
                   "return !document.querySelector('[data-testid=image-editor]').hidden");
        EXPECT_LE(settled(), 12) << "after the " << panel << " panel";
        d.screenshot(artifacts_ / ("editor-after-" + panel + "-" + name + "-" + tag + ".png"));
        capture_window(
            *pid, artifacts_ / ("editor-after-" + panel + "-" + name + "-" + tag + "-screen.png"));
    };
    away_and_back("vitals", ".vitals", "1200x700-light");
    away_and_back("recorder", "[data-testid=recorder-start], [data-testid=recorder-unsupported]",
                  "1200x700-light");
    d.click("[aria-label=\"Switch theme\"]");
    d.wait_for("the dark theme", "return document.documentElement.dataset.theme === 'dark'");
    away_and_back("vitals", ".vitals", "1200x700-dark");
    d.call("POST", "window/rect", {{"width", 800}, {"height", 560}});
    d.wait_for("the small window", "return innerWidth === 800 && innerHeight === 560");
    away_and_back("recorder", "[data-testid=recorder-start], [data-testid=recorder-unsupported]",
                  "800x560-dark");
    d.click("[aria-label=\"Switch theme\"]");
    d.wait_for("the light theme", "return document.documentElement.dataset.theme === 'light'");
    away_and_back("vitals", ".vitals", "800x560-light");
    d.quit();
}

INSTANTIATE_TEST_SUITE_P(Renderers, PictureAcrossPanels,
                         ::testing::Values(Renderer::Plain, Renderer::Composited),
                         [](const auto& info) {
                             return std::string(
                                 kestrova::testing::WebDriverServer::name(info.param));
                         });

// Edits to a picture not saved yet: every close of the window that the page can answer asks
// first, as the editor's own close does; keeping on edits keeps the window, discarding closes it.
// The program's ending does not wait for an answer.
TEST_F(EditorWindow, WindowCloseAsksBeforeDroppingUnsavedEdits) {
    const fs::path path = write_picture(home_, 96, 64);
    auto edited = [&](Driver& d) {
        d.click("[data-testid=rail-image]");
        d.wait_for("the image editor", "return !!document.querySelector('[data-testid=ie-file]')");
        open_from_disk(d, path);
        d.wait_for("the opened picture",
                   "const m = document.querySelector('[data-testid=ie-meta]');"
                   " return m && m.textContent.includes('96\u00d764');");
        d.click("[data-testid=ie-apply]");
        d.wait_for("the applied blur",
                   "const u = document.querySelector('[data-testid=ie-undo]');"
                   " return u && !u.disabled && !document.querySelector('[data-testid=ie-busy]');");
    };
    const std::string question =
        "const q = document.querySelector('[data-testid=ie-confirm]');"
        " return !!q && q.textContent.includes('Close the window and discard them?') &&"
        " !document.querySelector('[data-testid=image-editor]').hidden";

    {
        Driver d(port_, 30s);
        ASSERT_TRUE(d.start(KESTROVA_DESKTOP_BINARY));
        const auto pid = kestrova::testing::find_program(KESTROVA_DESKTOP_BINARY, home_);
        ASSERT_TRUE(pid);
        d.wait_for("the composer",
                   "return document.documentElement.dataset.interactive === 'true'");
        edited(d);

        // The title bar's close: the question, and the window stays.
        // The title bar's close, clicked with the real pointer.
        ASSERT_TRUE(kestrova::testing::click_in_window(*pid, d.centre(".titlebar button.close")));
        d.wait_for("the question from the title bar's close", question);
        EXPECT_FALSE(kestrova::testing::wait_gone(*pid, 3s));
        d.screenshot(artifacts_ / "editor-window-close-question-1200x700.png");
        d.click("[data-testid=ie-keep]");
        d.wait_for("the question gone",
                   "return !document.querySelector('[data-testid=ie-confirm]')");

        // The window manager's close while another panel hides the editor: it shows again and
        // asks.
        d.click("[data-testid=rail-vitals]");
        d.wait_for("the editor hidden",
                   "return document.querySelector('[data-testid=image-editor]').hidden");
        ASSERT_TRUE(kestrova::testing::close_like_window_manager(*pid));
        d.wait_for("the question from the window manager's close", question);
        EXPECT_FALSE(kestrova::testing::wait_gone(*pid, 3s));

        // Discarding closes the window (and the page) in the middle of the click.
        ASSERT_TRUE(kestrova::testing::click_in_window(*pid, d.centre("[data-testid=ie-discard]")));
        EXPECT_TRUE(kestrova::testing::wait_gone(*pid, 15s)) << "discarding did not close";
        d.quit();
    }

    // SIGTERM: the program ends without waiting for an answer.
    driver_.stop();
    start_driver();
    Driver d(port_, 30s);
    ASSERT_TRUE(d.start(KESTROVA_DESKTOP_BINARY));
    const auto pid = kestrova::testing::find_program(KESTROVA_DESKTOP_BINARY, home_);
    ASSERT_TRUE(pid);
    d.wait_for("the composer", "return document.documentElement.dataset.interactive === 'true'");
    edited(d);
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    EXPECT_TRUE(kestrova::testing::wait_gone(*pid, 15s)) << "SIGTERM did not end the program";
    d.quit();
}

}  // namespace
