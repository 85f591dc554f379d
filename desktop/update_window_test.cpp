// The update dialog of the real UI against the real updater commands, in a window under a virtual
// display: the UI's check offers a release from a loopback HTTPS feed, "Install and restart"
// downloads it with progress events that reach the page in order, the AppImage is replaced and a
// restart is requested.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>

#include "desktop/commands.h"
#include "desktop/config.h"
#include "desktop/main_window.h"
#include "desktop/startup/run.h"
#include "desktop/state.h"
#include "desktop/updater/test_support.h"
#include "testing/http_server.h"
#include "testing/scratch_home.h"
#include "testing/web_view.h"

namespace kestrova::desktop {
namespace {

using nlohmann::json;

// The UI checks 20 seconds after it starts; the test does not wait that long.
const char* kQuickFirstCheck = R"JS(
const realSetTimeout = window.setTimeout.bind(window);
window.setTimeout = (f, ms, ...rest) => realSetTimeout(f, ms === 20000 ? 0 : ms, ...rest);
)JS";

const char* kAcceptTheOffer = R"JS(
const until = async (f, n = 6000) => { for (let i = 0; i < n && !f(); i++) await new Promise(r => setTimeout(r, 5)); };
const events = [];
await window.__KESTROVA_SHELL__.event.listen('update-progress', (e) => events.push(e.payload));
await until(() => document.querySelector('.modal button.primary'));
const modal = () => document.querySelector('.modal');
const offer = modal() ? modal().innerText : null;
const texts = [];
const seen = new MutationObserver(() => { if (modal()) texts.push(modal().innerText); });
seen.observe(document.body, { subtree: true, childList: true, characterData: true });
document.querySelector('.modal button.primary').click();
await until(() => events.length > 0 && events[events.length - 1].downloaded === events[events.length - 1].total);
// The dialog catches up with the last event when the page gets to it.
await until(() => modal() && modal().innerText.replace(/[^0-9]/g, '').includes('26214402621440'));
seen.disconnect();
return JSON.stringify({ offer, events, texts, last: modal() ? modal().innerText : null });
)JS";

TEST(UpdateWindow, DialogInstallsWithProgressInOrder) {
    testing::ScratchHome home;
    home.set_inside("XDG_DATA_HOME", "data");
    home.set_inside("XDG_CACHE_HOME", "cache");

    testing::ScratchDir certs;
    auto identity = testing::make_loopback_certificate(certs.path().string());
    ASSERT_TRUE(identity);
    testing::LoopbackServer feed(*identity);
    ASSERT_TRUE(feed.start());
    updater::MinisignKey key;
    const std::string image = "#!/bin/sh\necho 0.44.0\n" + std::string(2621440 - 22, 'n');
    ASSERT_EQ(image.size(), 2621440u);
    feed.respond(
        "GET", "/releases/linux-x86_64/latest.json",
        testing::ScriptedResponse::json(
            200, json{{"version", "0.44.0"},
                      {"notes", "Faster runs"},
                      {"platforms",
                       {{"linux-x86_64-appimage",
                         {{"url", feed.url("/Kestrova_Rozoda_0.44.0.AppImage")},
                          {"signature", key.sign(image, "timestamp:1\tversion:0.44.0")}}}}}}
                     .dump()));
    feed.respond("GET", "/Kestrova_Rozoda_0.44.0.AppImage",
                 testing::ScriptedResponse::text(200, image, "application/octet-stream"));
    const std::filesystem::path appimage = home / "Kestrova_Rozoda.AppImage";
    updater::write_file(appimage, "#!/bin/sh\necho 0.43.0\n", 0755);

    auto context = inner(embedded_ui());
    ASSERT_TRUE(context);
    auto state = std::make_shared<ManagedState>();
    auto app = platform::shell::App::build(
        context->shell_context(), invoke_handler(state), [](const platform::shell::AppHandle& h) {
            return setup(h, initialization_script(std::nullopt), std::nullopt, std::nullopt);
        });
    ASSERT_TRUE(app) << app.error();
    std::mutex said_mu;
    std::vector<std::string> said;
    // The program's own wiring (events, restart, console); the feed and the AppImage are the
    // test's.
    connect_updater(*state->updater, *context, app->handle(), {"kestrova", "--flag"},
                    [&](std::string_view line) {
                        std::lock_guard lock(said_mu);
                        said.emplace_back(line);
                    });
    // The restart ends the window, and with it the page's script that watches the dialog: a
    // script still waiting then is answered by the engine with no value at all. The installing
    // task asks for the restart as soon as the file is in place, which on a loaded machine comes
    // before the page has drawn the last progress, so the program's restart is held (on the
    // installing task, never on the window's loop) until the script has answered.
    std::promise<void> watched;
    std::shared_future<void> watch_over = watched.get_future().share();
    state->updater->configure([&](updater::UpdaterHost& host) {
        host.request_restart = [restart = host.request_restart, watch_over] {
            (void)watch_over.wait_for(std::chrono::seconds(120));
            restart();
        };
        host.record.appimage = appimage.string();
        host.make_updater = [&] {
            updater::Transport t;
            t.ca_file = identity->cert_file;
            t.no_proxy = true;
            return updater::Updater::build(
                {{feed.url("/releases/{{target}}-{{arch}}/latest.json")}, key.pubkey_base64()},
                context->config.version, t);
        };
    });
    const platform::shell::AppHandle handle = app->handle();
    app->start();
    ASSERT_TRUE(testing::pump_until(
        *app, [&] { return testing::page_loaded(handle); }, std::chrono::seconds(60)));
    WebKitWebView* view = handle.webview("main");
    WebKitUserContentManager* scripts = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* quick =
        webkit_user_script_new(kQuickFirstCheck, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts, quick);
    webkit_user_script_unref(quick);
    // The view reports the reload as loading only once the web process says so, so "not loading"
    // right after the call is still the first page: wait for the reload's own end.
    int reloads_finished = 0;
    const gulong on_load = g_signal_connect(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer n) {
            if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(n);
        }),
        &reloads_finished);
    webkit_web_view_reload(view);
    ASSERT_TRUE(testing::pump_until(
        *app, [&] { return reloads_finished > 0 && testing::page_loaded(handle); },
        std::chrono::seconds(60)));
    g_signal_handler_disconnect(view, on_load);

    testing::JsResult result;
    testing::run_js(view, kAcceptTheOffer, &result);
    ASSERT_TRUE(testing::pump_until(
        *app, [&] { return result.done; }, std::chrono::seconds(90)));
    watched.set_value();
    ASSERT_TRUE(result.error.empty()) << result.error;
    const json out = json::parse(result.value);

    ASSERT_TRUE(out["offer"].is_string()) << out.dump();
    EXPECT_NE(out["offer"].get<std::string>().find("Version 0.44.0 is available."),
              std::string::npos)
        << out["offer"];
    EXPECT_NE(out["offer"].get<std::string>().find("Faster runs"), std::string::npos);
    EXPECT_EQ(out["events"], json::parse(R"([{"downloaded":1048576,"total":2621440},
                                             {"downloaded":2097152,"total":2621440},
                                             {"downloaded":2621440,"total":2621440}])"));
    ASSERT_TRUE(out["last"].is_string()) << out.dump();
    EXPECT_NE(out["last"].get<std::string>().find("Installing the update"), std::string::npos);
    // The dialog showed the bytes as they came (digits only: the separators follow the locale).
    std::string digits;
    for (char c : out["last"].get<std::string>())
        if (c >= '0' && c <= '9') digits += c;
    EXPECT_NE(digits.find("26214402621440"), std::string::npos) << out["last"];

    // The image is replaced after the download, and the restart is asked for once it is in place:
    // the loop's end is when the installed file can be looked at.
    EXPECT_TRUE(testing::pump_until(
        *app, [&] { return !app->running(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(testing::read_file(appimage) == image) << "the AppImage was not replaced";
    EXPECT_TRUE(app->restart_requested());
    EXPECT_EQ(state->updater->host().record.args, (std::vector<std::string>{"kestrova", "--flag"}));
    std::lock_guard lock(said_mu);
    EXPECT_EQ(said, (std::vector<std::string>{"[updater] 0.43.0 -> 0.44.0 offered",
                                              "[updater] 0.44.0 installed — restarting"}));
    feed.stop();
}

}  // namespace
}  // namespace kestrova::desktop
