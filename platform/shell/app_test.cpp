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

}  // namespace
}  // namespace kestrova::platform::shell
