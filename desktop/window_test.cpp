// The real main window under a virtual display: the embedded UI loads, its page calls commands
// through the shell's global object and receives events and channel messages.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include <fstream>
#include <thread>

#include "desktop/commands.h"
#include "desktop/config.h"
#include "desktop/main_window.h"
#include "desktop/state.h"
#include "testing/fake_openai_server.h"
#include "testing/scratch_home.h"
#include "testing/web_view.h"

namespace kestrova::desktop {
namespace {

using nlohmann::json;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Commands that exist only in this test, to drive the parts of the transport that no command of
// this build uses yet: raw replies, events from another thread and per-call channels.
struct TestCommands {
    std::vector<int> order;
    std::map<std::string, int> calls;  // every command the page called, by name

    bool handle(platform::shell::Invocation& inv, const platform::shell::AppHandle& app) {
        ++calls[inv.command];
        if (inv.command == "test_echo_raw") {
            std::string bytes = inv.body.bytes;
            std::reverse(bytes.begin(), bytes.end());
            inv.responder.resolve_raw(bytes + inv.header("x-tag").value_or(""));
            return true;
        }
        if (inv.command == "test_emit") {
            std::thread([app, r = inv.responder] {
                app.emit("test-event", json{{"n", 1}, {"from", "a worker"}});
                r.resolve(nullptr);
            }).detach();
            return true;
        }
        if (inv.command == "test_stream") {
            auto ch = inv.channel(inv.body.json.value("onEvent", ""));
            const int count = inv.body.json.value("count", 0);
            if (!ch) {
                inv.responder.reject("no channel");
                return true;
            }
            std::thread([ch = *ch, count, r = inv.responder] {
                for (int i = 0; i < count; ++i) ch.send(json{{"n", i}});
                r.resolve("sent");
            }).detach();
            return true;
        }
        if (inv.command == "test_order") {
            order.push_back(inv.body.json.value("i", -1));
            inv.responder.resolve(nullptr);
            return true;
        }
        return false;
    }
};

const char* kPageScript = R"JS(
const s = window.__KESTROVA_SHELL__;
const until = async (f) => { for (let i = 0; i < 3000 && !f(); i++) await new Promise(r => setTimeout(r, 5)); };
const fail = async (p) => { try { await p; return 'resolved'; } catch (e) { return e; } };
const out = {};
out.apiBase = window.__KESTROVA_API_BASE__;
out.inDesktop = typeof s.core.invoke === 'function';
out.token = await s.core.invoke('local_token');
out.tasksd = await s.core.invoke('tasksd_token');
out.unknown = await fail(s.core.invoke('Local_token'));
out.refused = await fail(s.core.invoke('plugin:window|set_title', { value: 'x' }));
out.updater = await fail(s.updater.check());
out.missing = await fail(s.core.invoke('composer_get_flow', {}));
out.rawCmd = await s.core.invoke('pixels_hold', new Uint8Array([1, 2, 3, 4]),
                                     { headers: { 'x-width': '1', 'x-height': '1' } });
out.jsonToRaw = await fail(s.core.invoke('pixels_hold', {}, { headers: { 'x-width': '1', 'x-height': '1' } }));
const back = await s.core.invoke('test_echo_raw', new Uint8Array([1, 2, 3, 250]), { headers: { 'x-tag': 'ok' } });
out.raw = Array.from(new Uint8Array(back));
out.title = await s.core.invoke('plugin:window|title');
out.maximized = await s.window.getCurrentWindow().isMaximized();
out.size = [innerWidth, innerHeight];
out.shellVersion = await s.core.invoke('plugin:app|shell_version');
const got = [];
const off = await s.event.listen('test-event', (e) => got.push(e.payload));
await s.core.invoke('test_emit');
await until(() => got.length >= 1);
off();
out.event = got;
const msgs = [];
const ch = new s.core.Channel((m) => msgs.push(m.n));
out.streamReply = await s.core.invoke('test_stream', { onEvent: ch, count: 40 });
await until(() => msgs.length >= 40);
out.channel = msgs;
await Promise.all([...Array(50).keys()].map((i) => s.core.invoke('test_order', { i })));
out.spa = (await (await fetch('/settings/models')).text()).includes('startup-cover');
// The composer is up with the desktop's palette, and marks the window's state on the page.
await until(() => document.documentElement.dataset.interactive === 'true');
out.palette = !!document.querySelector('[data-testid="palette-LLM Agent"]');
await until(() => !!document.documentElement.dataset.window);
out.windowMark = document.documentElement.dataset.window;
try {
  const mic = await navigator.mediaDevices.getUserMedia({ audio: true });
  out.mic = mic.getAudioTracks().length > 0 ? 'granted' : 'empty';
  mic.getTracks().forEach((t) => t.stop());
} catch (e) { out.mic = e.name; }
try {
  await navigator.mediaDevices.getUserMedia({ audio: true, video: true });
  out.camera = 'granted';
} catch (e) { out.camera = e.name; }
return JSON.stringify(out);
)JS";

// The page starts a flow run and follows it on its channel; the flow document is the test's own.
std::string run_script(const json& flow) {
    return R"JS(
const s = window.__KESTROVA_SHELL__;
const until = async (f) => { for (let i = 0; i < 3000 && !f(); i++) await new Promise(r => setTimeout(r, 5)); };
const msgs = [];
const ch = new s.core.Channel((m) => msgs.push(m));
const out = {};
out.runId = await s.core.invoke('composer_start_flow_run', { definition: )JS" +
           flow.dump() + R"JS(, input: 'hello', onEvent: ch });
await until(() => msgs.some((m) => m.type === 'RunResult' || m.type === 'RunError'));
out.types = msgs.map((m) => m.type);
out.first = msgs[0];
out.last = msgs[msgs.length - 1];
out.deltas = msgs.filter((m) => m.type === 'LlmDelta').map((m) => m.content).join('');
out.stopped = await s.core.invoke('composer_stop_flow_run', { runId: out.runId });
return JSON.stringify(out);
)JS";
}

TEST(DesktopWindow, EntryPageTalksToTheDesktop) {
    testing::ScratchHome home("kestrova-window-test");
    home.set_inside("XDG_DATA_HOME", "data");
    home.set_inside("XDG_CACHE_HOME", "cache");
    std::filesystem::create_directories(home / ".kestrova/tasks");
    std::ofstream(home / ".kestrova/tasks/door-token") << "x-kestrova-tasksd-token: door\n";
    // The model the page's flow run talks to.
    testing::FakeOpenAiServer model;
    ASSERT_TRUE(model.start());
    model.reply_with(testing::FakeOpenAiServer::events(
        {R"({"choices":[{"index":0,"delta":{"content":"hi "}}]})",
         R"({"choices":[{"index":0,"delta":{"content":"page"}}]})",
         R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", "[DONE]"}));
    std::filesystem::create_directories(home / ".kestrova/USER");
    std::ofstream(home / ".kestrova/USER/providers.json")
        << json::array({json{{"kind", "fake"}, {"base_url", model.base_url()}, {"api_key", "k"}}})
               .dump();

    auto context = inner(embedded_ui());
    ASSERT_TRUE(context);
    auto state = std::make_shared<ManagedState>();
    state->local_token.value = kToken;
    auto program = invoke_handler(state);
    TestCommands tests;
    platform::shell::AppHandle handle;
    auto app = platform::shell::App::build(
        context->shell_context(),
        [&](platform::shell::Invocation& inv) { return tests.handle(inv, handle) || program(inv); },
        [](const platform::shell::AppHandle& h) {
            return setup(h, initialization_script(41234), std::nullopt, std::nullopt);
        });
    ASSERT_TRUE(app) << app.error();
    handle = app->handle();
    app->start();

    ASSERT_TRUE(testing::pump_until(
        *app, [&] { return testing::page_loaded(handle); }, std::chrono::seconds(60)));
    WebKitWebView* view = handle.webview("main");
    EXPECT_STREQ(webkit_web_view_get_uri(view), "kestrova://localhost/index.html");
    GtkWindow* window = handle.gtk_window("main");
    ASSERT_NE(window, nullptr);
    EXPECT_STREQ(gtk_window_get_title(window), "Kestrova Rozoda");
    EXPECT_FALSE(gtk_window_get_decorated(window));
    // Capture devices are simulated so the microphone rule can be seen from the page.
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);

    testing::JsResult result;
    testing::run_js(view, kPageScript, &result);
    ASSERT_TRUE(testing::pump_until(
        *app, [&] { return result.done; }, std::chrono::seconds(90)));
    ASSERT_TRUE(result.error.empty()) << result.error;
    const json out = json::parse(result.value);

    EXPECT_EQ(out["apiBase"], "http://localhost:41234");
    EXPECT_EQ(out["inDesktop"], true);
    EXPECT_EQ(out["token"], kToken);
    EXPECT_EQ(out["tasksd"], "door");
    EXPECT_EQ(out["unknown"], "Command Local_token not found");
    EXPECT_EQ(out["refused"], "Command plugin:window|set_title not allowed by ACL");
    EXPECT_EQ(out["updater"], "Command plugin:updater|check not allowed by ACL");
    EXPECT_EQ(
        out["missing"],
        "invalid args `id` for command `composer_get_flow`: command composer_get_flow missing "
        "required key id");
    EXPECT_EQ(out["rawCmd"], json({{"handle", 1}, {"width", 1}, {"height", 1}}));
    EXPECT_EQ(out["jsonToRaw"],
              "pixels_hold takes the pixels as a raw body (a Uint8Array), not JSON");
    EXPECT_EQ(out["raw"], json::array({250, 3, 2, 1, 'o', 'k'}));
    EXPECT_EQ(out["title"], "Kestrova Rozoda");
    // No window manager runs on the test's display, so nothing maximises the window the program
    // asks to open maximised: it keeps its opening size and says it is not maximised.
    EXPECT_EQ(out["maximized"], false);
    EXPECT_EQ(out["size"], json::array({1200, 700}));
    EXPECT_EQ(out["event"], json::array({json{{"n", 1}, {"from", "a worker"}}}));
    EXPECT_EQ(out["streamReply"], "sent");
    json expected_channel = json::array();
    for (int i = 0; i < 40; ++i) expected_channel.push_back(i);
    EXPECT_EQ(out["channel"], expected_channel);
    std::vector<int> expected_order(50);
    for (int i = 0; i < 50; ++i) expected_order[static_cast<size_t>(i)] = i;
    EXPECT_EQ(tests.order, expected_order);  // main-thread commands run in the page's call order
    EXPECT_EQ(out["spa"], true);
    EXPECT_EQ(out["palette"], true);
    EXPECT_EQ(out["windowMark"], "windowed");
    // The page asks for the local token once per load (the script above asked once more itself).
    EXPECT_EQ(tests.calls["local_token"], 2);
    EXPECT_EQ(out["mic"], "granted");
    EXPECT_EQ(out["camera"], "NotAllowedError");

    // A flow run started by the page: its events come back on the page's channel, in order.
    const json flow = {
        {"id", "page-flow"},
        {"name", "Page flow"},
        {"description", ""},
        {"nodes",
         json::array({json{{"id", "t"},
                           {"type", "message_trigger"},
                           {"position", {{"x", 0}, {"y", 0}}},
                           {"data", {{"name", "Message"}}}},
                      json{{"id", "a"},
                           {"type", "agent"},
                           {"position", {{"x", 0}, {"y", 0}}},
                           {"data", {{"name", "A"}, {"agentConfig", {{"model", "fake:m"}}}}}}})},
        {"edges", json::array({json{{"id", "e"}, {"source", "t"}, {"target", "a"}}})}};
    testing::JsResult ran;
    testing::run_js(view, run_script(flow), &ran);
    ASSERT_TRUE(testing::pump_until(
        *app, [&] { return ran.done; }, std::chrono::seconds(60)));
    ASSERT_TRUE(ran.error.empty()) << ran.error;
    const json run = json::parse(ran.value);
    EXPECT_EQ(run["runId"].get<std::string>().size(), 36u);
    EXPECT_EQ(run["first"], (json{{"type", "RunLane"}, {"lane", "in-process"}}));
    EXPECT_EQ(run["last"],
              (json{{"type", "RunResult"}, {"status", "Completed"}, {"output", "hi page"}}));
    EXPECT_EQ(run["deltas"], "hi page");
    EXPECT_EQ(run["types"], json::array({"RunLane", "PipelineStart", "PipelineStepStart",
                                         "AgentInit", "BeforeLlmCall", "LlmDelta", "LlmDelta",
                                         "AfterLlmCall", "AgentCompleted", "PipelineStepDone",
                                         "PipelineCompleted", "RunResult"}));
    EXPECT_EQ(run["stopped"], nullptr);
    EXPECT_EQ(model.requests().size(), 1u);

    // A picture of the window for the test's artefacts.
    const char* dir = std::getenv("KESTROVA_ARTIFACT_DIR");
    const std::string png =
        std::string(dir != nullptr && dir[0] != '\0' ? dir : ".") + "/main-window.png";
    struct Snap {
        bool done = false;
        bool written = false;
        std::string path;
    } snap{false, false, png};
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            auto* s = static_cast<Snap*>(data);
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
            if (surface != nullptr) {
                s->written =
                    cairo_surface_write_to_png(surface, s->path.c_str()) == CAIRO_STATUS_SUCCESS;
                cairo_surface_destroy(surface);
            }
            s->done = true;
        },
        &snap);
    ASSERT_TRUE(testing::pump_until(
        *app, [&] { return snap.done; }, std::chrono::seconds(30)));
    EXPECT_TRUE(snap.written);
    EXPECT_GT(std::filesystem::file_size(png), 1000u);

    // A page of another origin in the same view gets nothing, not even the program's own commands.
    webkit_web_view_load_html(view, "<!doctype html><p>elsewhere</p>",
                              "http://127.0.0.1:9/page.html");
    ASSERT_TRUE(testing::pump_until(
        *app,
        [&] {
            const char* uri = webkit_web_view_get_uri(view);
            return !webkit_web_view_is_loading(view) && uri != nullptr &&
                   std::string_view(uri).starts_with("http://");
        },
        std::chrono::seconds(60)));
    testing::JsResult remote;
    testing::run_js(view, R"JS(
const out = {};
try { out.viaShell = await window.__KESTROVA_SHELL__.core.invoke('local_token'); }
catch (e) { out.viaShell = String(e); }
try {
  const r = await fetch('kestrova://localhost/__ipc/local_token', { method: 'POST', body: '{}' });
  out.direct = await r.text();
} catch (e) { out.direct = 'blocked'; }
return JSON.stringify(out);
)JS",
                    &remote);
    ASSERT_TRUE(testing::pump_until(
        *app, [&] { return remote.done; }, std::chrono::seconds(60)));
    ASSERT_TRUE(remote.error.empty()) << remote.error;
    const json denied = json::parse(remote.value);
    for (const char* key : {"viaShell", "direct"}) {
        const std::string v = denied[key];
        EXPECT_EQ(v.find(kToken), std::string::npos) << key << ": " << v;
        EXPECT_TRUE(v == "blocked" ||
                    v.find("Command local_token not allowed by ACL") != std::string::npos ||
                    v.find("IPC call refused: it does not come from the page's own scripts") !=
                        std::string::npos ||
                    v.starts_with("TypeError"))
            << key << ": " << v;
    }

    // Closing from the page ends the event loop.
    webkit_web_view_load_uri(view, "kestrova://localhost/index.html");
    ASSERT_TRUE(testing::pump_until(
        *app,
        [&] {
            const char* uri = webkit_web_view_get_uri(view);
            return !webkit_web_view_is_loading(view) && uri != nullptr &&
                   std::string_view(uri).starts_with("kestrova:");
        },
        std::chrono::seconds(60)));
    // The window goes away before this call can answer; its answer may still arrive in a later
    // test's event loop, so it must not point into this function's frame.
    static testing::JsResult closed;
    testing::run_js(
        view,
        "await window.__KESTROVA_SHELL__.window.getCurrentWindow().close(); return 'closing';",
        &closed);
    EXPECT_TRUE(testing::pump_until(
        *app, [&] { return !app->running(); }, std::chrono::seconds(30)));
    std::error_code ignored;  // the engine's helper processes may still be writing their data there
    std::filesystem::remove_all(home.path(), ignored);
}

// What a frame inside the local page tries: a no-cors call (no Origin header, no custom header),
// a call that guesses the page's key, and a call through the page's own transport, which a
// same-origin frame can reach as window.parent. The frame reports back with postMessage.
// The program's main window over a home of the test's own, each call offered first to
// `intercept` (true: it took the call) and then to the program's commands.
class ProgramWindow {
  public:
    using Intercept = std::function<bool(platform::shell::Invocation&)>;

    ProgramWindow() : home_("kestrova-window-test") {
        home_.set_inside("XDG_DATA_HOME", "data");
        home_.set_inside("XDG_CACHE_HOME", "cache");
    }
    ~ProgramWindow() {
        std::error_code ignored;  // the engine's helper processes may still be writing there
        std::filesystem::remove_all(home_.path(), ignored);
    }

    // Opens the window and waits until its page has loaded.
    void open(Intercept intercept) {
        auto context = inner(embedded_ui());
        ASSERT_TRUE(context);
        auto program = invoke_handler(std::make_shared<ManagedState>());
        auto app = platform::shell::App::build(
            context->shell_context(),
            [intercept = std::move(intercept), program](platform::shell::Invocation& inv) {
                return intercept(inv) || program(inv);
            },
            [](const platform::shell::AppHandle& h) {
                return setup(h, initialization_script(41234), std::nullopt, std::nullopt);
            });
        ASSERT_TRUE(app) << app.error();
        app_.emplace(std::move(*app));
        handle_ = app_->handle();
        app_->start();
        ASSERT_TRUE(testing::pump_until(
            *app_, [&] { return testing::page_loaded(handle_); }, std::chrono::seconds(60)));
    }

    // Runs `script` in the page and reads the JSON text it gives back.
    void run(const std::string& script, json& out, std::chrono::seconds limit) {
        testing::JsResult result;
        testing::run_js(handle_.webview("main"), script, &result);
        ASSERT_TRUE(testing::pump_until(
            *app_, [&] { return result.done; }, limit));
        ASSERT_TRUE(result.error.empty()) << result.error;
        out = json::parse(result.value);
    }

    // Ends the event loop.
    void close() {
        handle_.exit();
        EXPECT_TRUE(testing::pump_until(
            *app_, [&] { return !app_->running(); }, std::chrono::seconds(30)));
    }

    const std::filesystem::path& home() const { return home_.path(); }

  private:
    testing::ScratchHome home_;
    std::optional<platform::shell::App> app_;
    platform::shell::AppHandle handle_;
};

const char* kFrameProbe = R"JS(
(async () => {
  const url = 'kestrova://localhost/__ipc/test_frame_probe';
  const out = { kind: KIND, ownIpc: typeof window.__KESTROVA_IPC__ };
  try {
    await fetch(url, { method: 'POST', mode: 'no-cors', body: JSON.stringify({ from: KIND + ' no-cors' }) });
    out.noCors = 'sent';
  } catch (e) { out.noCors = 'failed: ' + e; }
  try {
    const r = await fetch(url, { method: 'POST', body: JSON.stringify({ from: KIND + ' guessed key' }),
                                 headers: { 'x-kestrova-ipc-key': '0123456789abcdef' } });
    out.guessed = r.headers.get('x-kestrova-ipc') + ': ' + await r.text();
  } catch (e) { out.guessed = 'failed: ' + e; }
  try {
    out.parentTransport = await window.parent.__KESTROVA_SHELL__.core.invoke(
        'test_frame_probe', { from: KIND + ' parent transport' });
  } catch (e) { out.parentTransport = 'failed: ' + e; }
  window.parent.postMessage(out, '*');
})();
)JS";

const char* kFramesPage = R"JS(
const probe = PROBE;
const reports = {};
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective || e.violatedDirective));
window.addEventListener('message', (e) => { if (e.data && e.data.kind) reports[e.data.kind] = e.data; });
const script = (kind) => '<script>' + probe.replace(/KIND/g, JSON.stringify(kind)) + '<\/script>';
const add = (kind, setup) => { const f = document.createElement('iframe'); setup(f, script(kind)); document.body.appendChild(f); };
add('srcdoc', (f, html) => { f.srcdoc = html; });
add('data', (f, html) => { f.src = 'data:text/html,' + encodeURIComponent(html); });
add('sandboxed', (f, html) => { f.setAttribute('sandbox', 'allow-scripts'); f.srcdoc = html; });
// A frame that runs at all reports within moments; the wait ends early once all three did.
for (let i = 0; i < 600 && Object.keys(reports).length < 3; i++) await new Promise((r) => setTimeout(r, 5));
const s = window.__KESTROVA_SHELL__;
const own = await s.core.invoke('test_frame_probe', { from: 'page' }).catch((e) => 'refused: ' + e);
let direct;
try {
  // The page itself without the shell's transport: no key, so refused too.
  const r = await fetch('kestrova://localhost/__ipc/test_frame_probe',
                        { method: 'POST', body: JSON.stringify({ from: 'page without key' }) });
  direct = r.headers.get('x-kestrova-ipc') + ': ' + await r.text();
} catch (e) { direct = 'failed: ' + e; }
const globals = Object.getOwnPropertyNames(window).filter((k) => /KESTROVA/.test(k))
    .map((k) => k + '=' + String(window[k])).join('\n');
return JSON.stringify({ reports, own, direct, globals, violations });
)JS";

// Frames inside the local page (same-origin srcdoc, a data: URL, a sandboxed srcdoc) cannot run a
// command: the page's content security policy lets no frame run (a same-origin srcdoc frame could
// otherwise call the page's own transport through window.parent), and every IPC call needs the
// key that only the shell's bootstrap in the top frame holds. The page's own call still runs.
TEST(DesktopWindow, FramesInsideThePageCannotCallCommands) {
    std::vector<std::string> ran;  // the "from" of every probe call that reached its command
    std::optional<std::string> page_key;
    ProgramWindow window;
    ASSERT_NO_FATAL_FAILURE(window.open([&](platform::shell::Invocation& inv) {
        if (inv.command != "test_frame_probe") return false;
        ran.push_back(inv.body.json.value("from", "?"));
        page_key = inv.header("x-kestrova-ipc-key");
        inv.responder.resolve("ran");
        return true;
    }));

    std::string page = kFramesPage;
    page.replace(page.find("PROBE"), 5, json(std::string(kFrameProbe)).dump());
    json out;
    ASSERT_NO_FATAL_FAILURE(window.run(page, out, std::chrono::seconds(90)));

    // Only the page's own call through the shell's transport ran its command.
    EXPECT_EQ(ran, std::vector<std::string>{"page"});
    EXPECT_EQ(out["own"], "ran");
    EXPECT_EQ(out["direct"],
              "error: \"IPC call refused: it does not come from the page's own scripts\"");
    // The policy refused the frames (or their scripts), and none of them reported back.
    EXPECT_FALSE(out["violations"].empty()) << out.dump();
    for (const auto& v : out["violations"]) {
        const std::string d = v;
        EXPECT_TRUE(d == "frame-src" || d == "child-src" || d == "script-src" ||
                    d == "script-src-elem")
            << d;
    }
    EXPECT_TRUE(out["reports"].empty()) << out["reports"].dump();
    // The key is in no global of the page.
    ASSERT_TRUE(page_key.has_value());
    EXPECT_GE(page_key->size(), 32u);
    EXPECT_EQ(out["globals"].get<std::string>().find(*page_key), std::string::npos);
    window.close();
}

const char* kFlowBodiesPage = R"JS(
const s = window.__KESTROVA_SHELL__;
const fail = async (p) => { try { await p; return 'resolved'; } catch (e) { return e; } };
const cap = 64 * 1024 * 1024;
// The body {"id":"big","definition":{"pad":"..."}} holds 36 bytes besides its padding.
const out = {};
out.saved = await fail(s.core.invoke('composer_save_flow', { id: 'big', definition: { pad: 'x'.repeat(cap + 1 - 36) } }));
out.autosaved = await fail(s.core.invoke('composer_autosave_flow', { definition: { pad: 'x'.repeat(cap) } }));
out.ran = await fail(s.core.invoke('composer_run_flow', { definition: { pad: 'x'.repeat(cap) }, input: 'go' }));
// Bytes, which the command's own reader refuses, so that no 64 MiB is parsed.
out.atCap = await fail(s.core.invoke('composer_save_flow', new Uint8Array(cap)));
return JSON.stringify(out);
)JS";

// A flow document from the page past 64 MiB: the shell reads the call's body no further than one
// byte past the cap and rejects the call with the cap's text, so neither the JSON reader nor the
// command sees it. A body of exactly 64 MiB reaches the command whole.
TEST(DesktopWindow, FlowBodiesPastTheirCapAreRefused) {
    std::vector<std::string> padded;  // every command that got the test's padded document
    std::vector<std::size_t> raw;     // the sizes of the bytes bodies that reached a command
    ProgramWindow window;
    ASSERT_NO_FATAL_FAILURE(window.open([&](platform::shell::Invocation& inv) {
        const json& body = inv.body.json;
        if (inv.body.raw) raw.push_back(inv.body.bytes.size());
        if (body.is_object() && body.contains("definition") && body["definition"].is_object() &&
            body["definition"].contains("pad"))
            padded.push_back(inv.command);
        return false;
    }));
    json out;
    ASSERT_NO_FATAL_FAILURE(window.run(kFlowBodiesPage, out, std::chrono::seconds(180)));
    EXPECT_EQ(out["saved"], "the body of composer_save_flow is larger than 64 MiB");
    EXPECT_EQ(out["autosaved"], "the body of composer_autosave_flow is larger than 64 MiB");
    EXPECT_EQ(out["ran"], "the body of composer_run_flow is larger than 64 MiB");
    EXPECT_EQ(out["atCap"],
              "invalid args `id` for command `composer_save_flow`: command composer_save_flow "
              "expected a value for key id but the IPC call used a bytes payload");
    EXPECT_TRUE(padded.empty()) << padded.size();
    EXPECT_EQ(raw, std::vector<std::size_t>{std::size_t{64} << 20});
    window.close();
}

const char* kSmallBodiesPage = R"JS(
const s = window.__KESTROVA_SHELL__;
const fail = async (p) => { try { await p; return 'resolved'; } catch (e) { return e; } };
const mib = 1024 * 1024;
// {"pad":"..."} holds 10 bytes besides its padding.
const padded = (size) => ({ pad: 'x'.repeat(size - 10) });
const out = {};
out.token = await fail(s.core.invoke('local_token', padded(mib + 1)));
out.external = await fail(s.core.invoke('open_external', padded(mib + 1)));
out.stopAtCap = await fail(s.core.invoke('machine_stop', padded(mib)));
out.maximized = await fail(s.core.invoke('plugin:window|is_maximized', padded(mib + 1)));
out.unknown = await fail(s.core.invoke('no_such_command', new Uint8Array(mib + 1)));
out.unknownAtCap = await fail(s.core.invoke('no_such_command', new Uint8Array(mib)));
out.chunk = await fail(s.core.invoke('recorder_file_append', new Uint8Array(64 * mib + 1),
                                     { headers: { 'x-recording': '1' } }));
return JSON.stringify(out);
)JS";

// Every command's body has a cap: one of plain arguments (and a name that is no command at all)
// 1 MiB, a recording chunk 64 MiB. A body one byte past it is refused by the shell with the cap's
// text before any command sees it; one at the cap reaches its command.
TEST(DesktopWindow, EveryCommandsBodyHasACap) {
    // The commands that got a body of 1 MiB or more (the page's own calls at its start are small).
    std::vector<std::pair<std::string, std::size_t>> reached;
    ProgramWindow window;
    ASSERT_NO_FATAL_FAILURE(window.open([&](platform::shell::Invocation& inv) {
        const std::size_t size = inv.body.raw ? inv.body.bytes.size() : inv.body.json.dump().size();
        if (size >= std::size_t{1} << 20) reached.emplace_back(inv.command, size);
        return false;
    }));
    json out;
    ASSERT_NO_FATAL_FAILURE(window.run(kSmallBodiesPage, out, std::chrono::seconds(180)));
    EXPECT_EQ(out["token"], "the body of local_token is larger than 1 MiB");
    EXPECT_EQ(out["external"], "the body of open_external is larger than 1 MiB");
    EXPECT_EQ(out["stopAtCap"], "resolved");
    EXPECT_EQ(out["maximized"], "the body of plugin:window|is_maximized is larger than 1 MiB");
    EXPECT_EQ(out["unknown"], "the body of no_such_command is larger than 1 MiB");
    EXPECT_EQ(out["unknownAtCap"], "Command no_such_command not found");
    EXPECT_EQ(out["chunk"], "the body of recorder_file_append is larger than 64 MiB");
    EXPECT_EQ(reached, (std::vector<std::pair<std::string, std::size_t>>{
                           {"machine_stop", std::size_t{1} << 20},
                           {"no_such_command", std::size_t{1} << 20}}));
    window.close();
}

// A setup hook that cannot make its window stops the program: the loop ends with the error, and the
// server's pipe ends handed to the hook are closed.
TEST(DesktopWindow, SetupFailureEndsTheLoop) {
    auto context = inner(embedded_ui());
    ASSERT_TRUE(context);
    int out_pipe[2];
    int err_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    ASSERT_EQ(::pipe(err_pipe), 0);
    auto app = platform::shell::App::build(
        context->shell_context(), invoke_handler(std::make_shared<ManagedState>()),
        [&](const platform::shell::AppHandle& h) -> std::expected<void, std::string> {
            auto first = setup(h, "", std::nullopt, std::nullopt);
            if (!first) return first;
            // A second window "main" cannot be made.
            return setup(h, "", out_pipe[0], err_pipe[0]);
        });
    ASSERT_TRUE(app) << app.error();
    const auto ran = app->run();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "a window labelled main already exists");
    EXPECT_EQ(::fcntl(out_pipe[0], F_GETFD), -1);
    EXPECT_EQ(::fcntl(err_pipe[0], F_GETFD), -1);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
}

}  // namespace
}  // namespace kestrova::desktop
