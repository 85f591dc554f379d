// The order of the user's input in a real web view under a virtual display, with real key presses
// and clicks through the X server (XTest): a click made right after typing into a page that takes
// each key slowly reaches the page only after every key, and a window whose page has not yet said
// it shows what the user acts on drops what is done on it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/shell/app.h"
#include "platform/shell/page_scripts.h"
#include "testing/program_window.h"
#include "testing/scratch_dir.h"
#include "testing/web_view.h"

namespace kestrova::platform::shell {
const AssetTable& fixture_assets();
}

namespace kestrova::platform::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A field and a button in place of the fixture page; the field takes each key slowly (a page
// busy laying out, on a loaded machine), and what reaches the page is logged in order.
constexpr const char* kPage = R"JS(
document.addEventListener('DOMContentLoaded', () => {
  document.body.innerHTML =
    '<input id="field" style="position:fixed;left:20px;top:20px;width:300px;height:40px">' +
    '<button id="button" style="position:fixed;left:20px;top:200px;width:300px;height:100px">go</button>';
  window.__LOG__ = [];
  const field = document.getElementById('field');
  field.addEventListener('keydown', (e) => {
    const end = performance.now() + 120;
    while (performance.now() < end) {}
    window.__LOG__.push('key ' + e.key);
  });
  document.getElementById('button').addEventListener('mousedown', () => window.__LOG__.push('press ' + field.value));
  document.getElementById('button').addEventListener('click', () => window.__LOG__.push('click ' + field.value));
  field.focus();
});
)JS";

constexpr std::pair<int, int> kButton{170, 250};

// Runs the window's loop for `span`, as the program's runs while nothing is asked of it.
void pump_for(App& app, std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        app.iterate(false);
        std::this_thread::sleep_for(2ms);
    }
}

// Whether the page above is there (loaded again after a reload).
bool page_there(App& app, WebKitWebView* view) {
    return testing::run_js(app, view, "return String(!!window.__LOG__);",
                           std::chrono::seconds(10)) == "true";
}

struct Window {
    std::optional<App> app;
    WebKitWebView* view = nullptr;
};

// An application with one window over the page above, loaded.
void open(Window& w, const testing::ScratchDir& home, bool input_once_shown) {
    Context ctx;
    ctx.assets = &fixture_assets();
    ctx.authority.catalogue = stock_catalogue();
    ASSERT_FALSE(resolve_capability({{"main"}, {}, true, {}}, ctx.authority));
    ctx.global_scripts = {shell_api_script()};
    ctx.identifier = "com.kestrova.fixture";
    ctx.data_dir = (home / "data").string();
    auto app = App::build(
        std::move(ctx), [](Invocation&) { return false; },
        [input_once_shown](const AppHandle& h) {
            WindowOptions o;
            o.label = "main";
            o.title = "input order";
            o.width = 400;
            o.height = 400;
            o.initialization_script = kPage;
            o.input_once_shown = input_once_shown;
            return h.create_window(o);
        });
    ASSERT_TRUE(app) << app.error();
    w.app.emplace(std::move(*app));
    w.app->start();
    ASSERT_TRUE(testing::pump_until(
        *w.app,
        [&] {
            w.view = w.app->handle().webview("main");
            return w.view != nullptr && !webkit_web_view_is_loading(w.view);
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(page_there(*w.app, w.view));
}

json page_log(Window& w) {
    const auto text = testing::run_js(*w.app, w.view, "return JSON.stringify(window.__LOG__);");
    return text ? json::parse(*text, nullptr, false) : json();
}

// Types `text` on the real keyboard and then clicks the button with the real pointer, while the
// window's loop runs; answers once both are done.
void type_then_click(Window& w, const std::string& text) {
    std::atomic<bool> done{false};
    bool typed = false;
    bool clicked = false;
    std::thread hand([&] {
        typed = testing::type_in_window(getpid(), text);
        clicked = testing::click_in_window(getpid(), kButton, 0ms);
        done = true;
    });
    // The loop runs meanwhile, as the program's does.
    testing::pump_until(
        *w.app, [&] { return done.load(); }, std::chrono::seconds(30));
    hand.join();
    ASSERT_TRUE(typed && clicked);
}

TEST(ShellInputOrder, AClickMadeRightAfterTypingReachesThePageAfterEveryKey) {
    const testing::ScratchDir home("kestrova-shell-input-order");
    Window w;
    ASSERT_NO_FATAL_FAILURE(open(w, home, false));
    ASSERT_NO_FATAL_FAILURE(type_then_click(w, "abcdefgh"));
    // A click that overtook keys moves the focus to the button, and the keys after it never
    // reach the field: the log then stays short, and shows where the click came.
    testing::pump_until(
        *w.app, [&] { return page_log(w).size() >= 10; }, std::chrono::seconds(30));
    EXPECT_EQ(page_log(w), json::array({"key a", "key b", "key c", "key d", "key e", "key f",
                                        "key g", "key h", "press abcdefgh", "click abcdefgh"}));
}

TEST(ShellInputOrder, AWindowTakesNoInputBeforeItsPageShowsWhatItIsFor) {
    const testing::ScratchDir home("kestrova-shell-input-shown");
    Window w;
    ASSERT_NO_FATAL_FAILURE(open(w, home, true));
    // Made before the page said so: dropped, and never handed over later.
    ASSERT_NO_FATAL_FAILURE(type_then_click(w, "early"));
    pump_for(*w.app, 1500ms);
    EXPECT_EQ(page_log(w), json::array());
    EXPECT_EQ(testing::run_js(*w.app, w.view,
                              "window.__KESTROVA_SHELL__.window.getCurrentWindow().shown();"
                              " return 'told';"),
              "told");
    ASSERT_NO_FATAL_FAILURE(type_then_click(w, "late"));
    ASSERT_TRUE(testing::pump_until(
        *w.app, [&] { return page_log(w).size() >= 6; }, std::chrono::seconds(60)));
    EXPECT_EQ(page_log(w),
              json::array({"key l", "key a", "key t", "key e", "press late", "click late"}));

    // A page loaded again shows nothing at first: input is dropped until it says so again.
    webkit_web_view_reload(w.view);
    ASSERT_TRUE(testing::pump_until(
        *w.app, [&] { return !webkit_web_view_is_loading(w.view); }, std::chrono::seconds(60)));
    ASSERT_TRUE(page_there(*w.app, w.view));
    ASSERT_NO_FATAL_FAILURE(type_then_click(w, "again"));
    pump_for(*w.app, 1500ms);
    EXPECT_EQ(page_log(w), json::array());
}

}  // namespace
}  // namespace kestrova::platform::shell
