// The shell's own transport in a real web view under a virtual display, over the fixture UI.
#include "platform/shell/app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "platform/shell/page_scripts.h"
#include "testing/scratch_dir.h"
#include "testing/web_view.h"

namespace kestrova::platform::shell {
const AssetTable& fixture_assets();
}

namespace kestrova::platform::shell {
namespace {

using nlohmann::json;

TEST(ShellWindow, ServesTheEmbeddedFilesAndAnswersCalls) {
    const testing::ScratchDir home("kestrova-shell-app-test");
    Context ctx;
    ctx.assets = &fixture_assets();
    ctx.authority.catalogue = stock_catalogue();
    ASSERT_FALSE(resolve_capability(
        {{"main"}, {}, true, {"core:window:allow-title", "core:path:allow-join"}}, ctx.authority));
    ctx.global_scripts = {shell_api_script(), updater_api_script()};
    ctx.product_name = "Fixture";
    ctx.version = "1.2.3";
    ctx.identifier = "com.kestrova.fixture";
    ctx.data_dir = (home / "data").string();
    ctx.body_cap = [](std::string_view command) -> std::optional<std::uint64_t> {
        if (command == "capped") return 65536;
        return std::nullopt;
    };

    int calls = 0;
    std::vector<std::size_t> capped;  // the body sizes that reached the capped command
    auto app = App::build(
        std::move(ctx),
        [&](Invocation& inv) {
            if (inv.command == "capped") {
                capped.push_back(inv.body.raw ? inv.body.bytes.size()
                                              : inv.body.json.dump().size());
                inv.responder.resolve(capped.back());
                return true;
            }
            if (inv.command != "echo") return false;
            ++calls;
            inv.responder.resolve(
                json{{"body", inv.body.raw ? json(inv.body.bytes.size()) : inv.body.json},
                     {"raw", inv.body.raw},
                     {"window", inv.window_label}});
            return true;
        },
        [](const AppHandle& h) {
            WindowOptions o;
            o.label = "main";
            o.title = "fixture";
            o.initialization_script = "window.__FIXTURE_INIT__ = 'set';";
            return h.create_window(o);
        });
    ASSERT_TRUE(app) << app.error();
    app->start();
    WebKitWebView* view = nullptr;
    ASSERT_TRUE(testing::pump_until(
        *app,
        [&] {
            view = app->handle().webview("main");
            return view != nullptr && !webkit_web_view_is_loading(view) &&
                   webkit_web_view_get_uri(view) != nullptr;
        },
        std::chrono::seconds(60)));

    const auto result = testing::run_js(*app, view, R"JS(
const get = async (path) => {
  const r = await fetch(path);
  return { status: r.status, text: await r.text(), acao: r.headers.get('access-control-allow-origin') };
};
const out = {};
out.init = window.__FIXTURE_INIT__;
out.origin = location.origin;
out.spaceName = await get('/ai-providers-icons/claude-code%20(Copy).svg');
out.query = await get('/assets/main-Abc123.js?v=2#x');
out.frameLibs = await get('/frame-libs/');
out.deep = await get('/settings/models');
out.json = await get('/frame-libs/index.json');
const s = window.__KESTROVA_SHELL__;
out.echo = await s.core.invoke('echo', { a: [1, 'two'] });
out.echoRaw = await s.core.invoke('echo', new Uint8Array(70000));
out.notFound = await s.core.invoke('nope').catch((e) => e);
out.allowed = await s.core.invoke('plugin:window|title');
out.notGranted = await s.core.invoke('plugin:window|close').catch((e) => e);
out.notGrantedSetter = await s.core.invoke('plugin:window|set_title').catch((e) => e);
out.grantedNotServed = await s.core.invoke('plugin:path|join').catch((e) => e);
out.appName = await s.core.invoke('plugin:app|name').catch((e) => e);
let deep = 1;
for (let i = 0; i < 300; i++) deep = [deep];
out.nested = await s.core.invoke('echo', deep).catch((e) => e);
out.atCap = await s.core.invoke('capped', new Uint8Array(65536)).catch((e) => e);
out.pastCap = await s.core.invoke('capped', new Uint8Array(65537)).catch((e) => e);
out.farPastCap = await s.core.invoke('capped', { pad: 'x'.repeat(8 << 20) }).catch((e) => e);
out.uncapped = await s.core.invoke('echo', new Uint8Array(3 << 20));
return JSON.stringify(out);
)JS");
    ASSERT_TRUE(result.has_value());
    const json out = json::parse(*result);
    EXPECT_EQ(out["init"], "set");
    EXPECT_EQ(out["origin"], "kestrova://localhost");
    EXPECT_EQ(out["spaceName"]["status"], 200);
    EXPECT_EQ(out["spaceName"]["text"],
              "<svg xmlns=\"http://www.w3.org/2000/svg\"><circle r=\"4\"/></svg>\n");
    EXPECT_EQ(out["spaceName"]["acao"], "kestrova://localhost");
    EXPECT_EQ(out["query"]["text"], "export const answer = 42;\nconsole.log(\"main\");\n");
    const std::string entry = *fixture_assets().get("/index.html");
    EXPECT_EQ(out["frameLibs"]["text"], entry);
    EXPECT_EQ(out["deep"]["text"], entry);
    EXPECT_EQ(out["json"]["text"], "{\"libs\":[]}\n");
    EXPECT_EQ(out["echo"],
              (json{{"body", {{"a", {1, "two"}}}}, {"raw", false}, {"window", "main"}}));
    EXPECT_EQ(out["echoRaw"], (json{{"body", 70000}, {"raw", true}, {"window", "main"}}));
    EXPECT_EQ(out["notFound"], "Command nope not found");
    EXPECT_EQ(out["allowed"], "fixture");
    EXPECT_EQ(out["notGranted"], "Command plugin:window|close not allowed by ACL");
    EXPECT_EQ(out["notGrantedSetter"], "Command plugin:window|set_title not allowed by ACL");
    // Granted, but not one of the plugin commands this shell serves.
    EXPECT_EQ(out["grantedNotServed"], "Command plugin:path|join not found");
    EXPECT_EQ(out["appName"], "Command plugin:app|name not allowed by ACL");
    // A body nested beyond the JSON readers' limit never reaches the command.
    EXPECT_EQ(out["nested"],
              "the arguments of echo are refused: JSON nested more than 256 levels deep");
    // A body past its command's cap is refused by the shell; other commands keep no cap.
    EXPECT_EQ(out["atCap"], 65536);
    EXPECT_EQ(out["pastCap"], "the body of capped is larger than 64 KiB");
    EXPECT_EQ(out["farPastCap"], "the body of capped is larger than 64 KiB");
    EXPECT_EQ(capped, std::vector<std::size_t>{65536});
    EXPECT_EQ(out["uncapped"], (json{{"body", 3 << 20}, {"raw", true}, {"window", "main"}}));
    EXPECT_EQ(calls, 3);

    // A restart request ends the loop like exit() does, and leaves its mark for the caller.
    EXPECT_FALSE(app->restart_requested());
    EXPECT_TRUE(app->handle().request_restart());
    EXPECT_TRUE(testing::pump_until(
        *app, [&] { return !app->running(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(app->restart_requested());
    EXPECT_FALSE(AppHandle{}.request_restart());
    std::error_code ignored;
    std::filesystem::remove_all(home.path(), ignored);
}

// Every ending of a window asks its page first: the window manager's close waits for the page's
// guards (which may write what they have pending through the shell, and may keep the window), a
// page that does not answer loses its window after a moment, and the program's exit ends the
// program whatever the guards say, after they ran.
TEST(ShellWindow, AsksThePageBeforeTheWindowGoes) {
    const testing::ScratchDir home("kestrova-shell-close-test");
    Context ctx;
    ctx.assets = &fixture_assets();
    ctx.authority.catalogue = stock_catalogue();
    ASSERT_FALSE(resolve_capability({{"main", "second"}, {}, true, {}}, ctx.authority));
    ctx.global_scripts = {shell_api_script()};
    ctx.identifier = "com.kestrova.fixture";
    ctx.data_dir = (home / "data").string();

    std::vector<std::string> notes;
    auto app = App::build(
        std::move(ctx),
        [&](Invocation& inv) {
            if (inv.command != "note") return false;
            notes.push_back(inv.window_label + ": " + inv.body.json.value("text", ""));
            inv.responder.resolve(nullptr);
            return true;
        },
        [](const AppHandle& h) -> std::expected<void, std::string> {
            for (const char* label : {"main", "second"}) {
                WindowOptions o;
                o.label = label;
                if (auto made = h.create_window(o); !made) return made;
            }
            return {};
        });
    ASSERT_TRUE(app) << app.error();
    app->start();
    auto handle = app->handle();
    auto loaded = [&](const char* label) {
        WebKitWebView* v = handle.webview(label);
        return v != nullptr && !webkit_web_view_is_loading(v) &&
               webkit_web_view_get_uri(v) != nullptr;
    };
    ASSERT_TRUE(testing::pump_until(
        *app, [&] { return loaded("main") && loaded("second"); }, std::chrono::seconds(60)));

    // The guards: "main" writes a note through the shell, then keeps its window while
    // window.keep holds; "second" never answers.
    const auto set_main = testing::run_js(*app, handle.webview("main"), R"JS(
window.keep = true;
window.__KESTROVA_SHELL__.window.getCurrentWindow().onCloseRequested(async ({ force }) => {
  await window.__KESTROVA_SHELL__.core.invoke('note', { text: 'written, forced ' + force });
  return !window.keep;
});
return 'set';
)JS");
    ASSERT_EQ(set_main, "set");
    const auto set_second = testing::run_js(*app, handle.webview("second"), R"JS(
window.__KESTROVA_SHELL__.window.getCurrentWindow().onCloseRequested(() => new Promise(() => {}));
return 'set';
)JS");
    ASSERT_EQ(set_second, "set");

    // The window manager's close of "main": the guard ran and kept the window.
    gtk_window_close(handle.gtk_window("main"));
    ASSERT_TRUE(testing::pump_until(
        *app, [&] { return !notes.empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(notes, std::vector<std::string>{"main: written, forced false"});
    // Still there once the bound on a page's answer has passed.
    testing::pump_until(
        *app, [] { return false; }, std::chrono::seconds(3));
    EXPECT_NE(handle.webview("main"), nullptr);

    // "second" does not answer: it goes all the same, and the program runs on with "main".
    gtk_window_close(handle.gtk_window("second"));
    EXPECT_TRUE(testing::pump_until(
        *app, [&] { return handle.webview("second") == nullptr; }, std::chrono::seconds(30)));
    EXPECT_TRUE(app->running());

    // The exit: the guard ran once more, told the close is forced, and the program ended
    // although the page would have kept its window.
    handle.exit();
    EXPECT_TRUE(testing::pump_until(
        *app, [&] { return !app->running(); }, std::chrono::seconds(30)));
    EXPECT_EQ(notes, (std::vector<std::string>{"main: written, forced false",
                                               "main: written, forced true"}));
    std::error_code ignored;
    std::filesystem::remove_all(home.path(), ignored);
}

// A page whose web process ends is loaded again, told why in its address, and a start asking for
// the window meanwhile is answered only once the new page is there; one asking while the program
// ends is told it ends.
TEST(ShellWindow, APageWhoseProcessEndsIsLoadedAgainBeforeTheWindowIsPresented) {
    const testing::ScratchDir home("kestrova-shell-page-loss-test");
    Context ctx;
    ctx.assets = &fixture_assets();
    ctx.authority.catalogue = stock_catalogue();
    ASSERT_FALSE(resolve_capability({{"main"}, {}, true, {}}, ctx.authority));
    ctx.global_scripts = {shell_api_script()};
    ctx.identifier = "com.kestrova.fixture";
    ctx.data_dir = (home / "data").string();
    auto app = App::build(
        std::move(ctx), [](Invocation&) { return false; },
        [](const AppHandle& h) {
            WindowOptions o;
            o.label = "main";
            return h.create_window(o);
        });
    ASSERT_TRUE(app) << app.error();
    app->start();
    auto handle = app->handle();
    ASSERT_TRUE(testing::pump_until(
        *app, [&] { return testing::page_loaded(handle); }, std::chrono::seconds(60)));
    WebKitWebView* view = handle.webview("main");
    ASSERT_EQ(testing::run_js(*app, view, "window.marker = 'old page'; return 'set';"), "set");

    // A live page: the window is presented at once.
    std::optional<bool> at_once;
    handle.present_when_shown("main", "", [&](bool shown) { at_once = shown; });
    EXPECT_EQ(at_once, true);

    // The page's process ends: the answer waits for the new page.
    webkit_web_view_terminate_web_process(view);
    struct Told {
        bool shown = false;
        bool page_there = false;
    };
    std::optional<Told> told;
    handle.present_when_shown("main", "", [&](bool shown) {
        told = Told{shown, !webkit_web_view_is_loading(view)};
    });
    EXPECT_FALSE(told.has_value());
    ASSERT_TRUE(testing::pump_until(
        *app, [&] { return told.has_value(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(told->shown);
    EXPECT_TRUE(told->page_there);
    EXPECT_EQ(testing::run_js(*app, view, "return String(window.marker);"), "undefined");
    // The new page is told why it was loaded again, to say so once it is back.
    EXPECT_EQ(testing::run_js(*app, view, "return location.search;"), "?reloaded=ended");
    EXPECT_TRUE(app->running());

    // It ends again, and the program is ended while the new page loads: the start is told so.
    webkit_web_view_terminate_web_process(view);
    std::optional<bool> while_ending;
    handle.present_when_shown("main", "", [&](bool shown) { while_ending = shown; });
    EXPECT_FALSE(while_ending.has_value());
    handle.exit();
    EXPECT_TRUE(testing::pump_until(
        *app, [&] { return !app->running(); }, std::chrono::seconds(30)));
    EXPECT_EQ(while_ending, false);
    std::error_code ignored;
    std::filesystem::remove_all(home.path(), ignored);
}

}  // namespace
}  // namespace kestrova::platform::shell
