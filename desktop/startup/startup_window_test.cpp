// The whole start-up under a virtual display, with copies of the fake sidecar beside the program:
// the window comes up, the server's output reaches the page, and closing the window stops every
// child. Also the real executable without a display: status 101, and its children die with it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "desktop/startup/listeners.h"
#include "desktop/startup/run.h"
#include "desktop/startup/test_support.h"
#include "platform/env.h"
#include "platform/proc.h"

namespace kestrova::desktop {
namespace {

using namespace std::chrono_literals;

// One test calls run in this process and lets the page close its own window; the other spawns the
// real executable and reads its pipes to the end. In both, the fakes write record files that are
// read back afterwards for arguments, environment and pid, so the assertions compare what a child
// really received with what the page or standard error showed. The daemons use fixed ports, so
// both tests probe these before starting anything: a port counts as free when no connection
// succeeds within 250 ms. Taken ports drop the daemon checks from the first test and skip the
// second.
bool daemon_ports_free() {
    return !connect_once(kTrigPort, 250ms) && !connect_once(kTasksdPort, 250ms);
}

void put_sidecars(SidecarDir& d, std::vector<std::string> server_conf) {
    server_conf.push_back("record=" + d.record("server").native());
    d.put("kestrova-server", server_conf);
    d.put("kestrova-trig", {"port=8010", "record=" + d.record("trig").native()});
    d.put("kestrova-tasksd", {"port=8056", "record=" + d.record("tasksd").native()});
}

// What the page reports once it has seen a line of the server's output.
constexpr const char* kPageProbe = R"JS(
const s = window.__KESTROVA_SHELL__;
const line = await new Promise((resolve) => {
  s.event.listen('server-log', (e) => { if (e.payload.stream === 'stdout') resolve(e.payload.line); });
});
const token = await s.core.invoke('local_token');
return JSON.stringify({ base: window.__KESTROVA_API_BASE__ ?? null, line, token });
)JS";

// Shared by raw pointer with the load signal, the timeout and the script callback, so it must
// outlive the event loop. An empty report means the script gave no value.
struct PageWatch {
    platform::shell::AppHandle app;
    std::optional<std::string> report;
    bool asked = false;
};

void ask_page(PageWatch* w) {
    WebKitWebView* view = w->app.webview("main");
    // A load can finish more than once; the flag, set before the asynchronous call, keeps a second
    // probe from starting.
    if (view == nullptr || w->asked) return;
    w->asked = true;
    webkit_web_view_call_async_javascript_function(
        view, kPageProbe, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            auto* watch = static_cast<PageWatch*>(data);
            // With no error slot passed, a failed script shows only as null. The window is closed
            // even then, so run returns and the test fails on the empty report instead of waiting
            // for the timeout.
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(src), res, nullptr);
            if (v != nullptr) {
                char* text = jsc_value_to_string(v);
                watch->report = text;
                g_free(text);
                g_object_unref(v);
            }
            // Closing the only window ends the event loop, as the user's close does.
            if (GtkWindow* win = watch->app.gtk_window("main")) gtk_window_close(win);
        },
        w);
}

TEST(StartupWindow, StartsToTheWindowForwardsServerOutputAndStopsEveryChildOnClose) {
    SidecarDir d;
    // Must be read before run, whose own daemons would otherwise occupy the ports.
    const bool ports_free = daemon_ports_free();
    put_sidecars(d, {"stdout_every_ms=50"});
    platform::os::set("HOME", d.root.native());
    platform::os::set("XDG_DATA_HOME", (d.root / "data").native());
    platform::os::set("XDG_CACHE_HOME", (d.root / "cache").native());
    const auto origins = d.root / ".kestrova" / "tasks" / "dev-origins";
    std::filesystem::create_directories(origins.parent_path());
    // Created beforehand so that its absence after run proves a removal.
    std::ofstream(origins) << "x";

    PageWatch watch;
    std::vector<std::string> said, exit_order;
    RunOptions o;
    o.sidecars.exe = d.exe();
    o.login_path_probe = [] { return std::optional<std::string>(); };
    o.say = [&](std::string_view l) { said.emplace_back(l); };
    o.exit_hooks = {[&] { exit_order.push_back("recording"); },
                    [&] { exit_order.push_back("web files"); }};
    o.on_window = [&](const platform::shell::AppHandle& h) {
        // Stored before the signal is connected, because ask_page finds the view through this
        // handle.
        watch.app = h;
        g_signal_connect(h.webview("main"), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                             if (e == WEBKIT_LOAD_FINISHED) ask_page(static_cast<PageWatch*>(data));
                         }),
                         &watch);
        // Never hang the suite: give up and close after two minutes.
        g_timeout_add_seconds(
            120,
            +[](gpointer data) -> gboolean {
                static_cast<PageWatch*>(data)->app.exit();
                return G_SOURCE_REMOVE;
            },
            &watch);
    };
    ASSERT_EQ(run(std::move(o)), 0);

    auto server = read_record(d.record("server"), 0ms);
    ASSERT_TRUE(server.has_value());
    ASSERT_TRUE(watch.report.has_value()) << "the page never saw the server's output";
    const auto report = nlohmann::json::parse(*watch.report);
    // The port is read from the server's third argument, so the page's base is checked against the
    // port the child was given.
    EXPECT_EQ(report["base"], "http://localhost:" + server->args.at(2));
    // Searching backwards from position 0 makes this a prefix test: "tick 7" gives 0, "a tick 7"
    // gives npos.
    EXPECT_EQ(report["line"].get<std::string>().rfind("tick ", 0), 0u) << report.dump();
    EXPECT_EQ(report["token"], server->env["KESTROVA_LOCAL_TOKEN"]);
    // The token goes into the child's environment and must not appear in this process's own.
    EXPECT_FALSE(platform::os::get("KESTROVA_LOCAL_TOKEN").has_value());

    EXPECT_EQ(exit_order, (std::vector<std::string>{"recording", "web files"}));
    // Zero wait: a zombie still has its /proc entry, so the server must already be reaped when run
    // returns.
    EXPECT_TRUE(gone(server->pid, 0ms));
    EXPECT_FALSE(std::filesystem::exists(origins));
    ASSERT_GE(said.size(), 1u);
    EXPECT_EQ(said[0].rfind("[sidecar] no bundled sdk-runner", 0), 0u);
    if (ports_free) {
        for (const char* name : {"trig", "tasksd"}) {
            auto rec = read_record(d.record(name), 0ms);
            ASSERT_TRUE(rec.has_value()) << name;
            EXPECT_TRUE(gone(rec->pid, 0ms)) << name;  // killed and waited for before run returned
        }
        // One line about the runner plus one for each of the three sidecars started: 1 + 3 = 4.
        EXPECT_EQ(said.size(), 4u);
    }
}

TEST(StartupProcess, WithoutADisplayTheProgramStopsWith101AndItsChildrenDieWithIt) {
    SidecarDir d;
    if (!daemon_ports_free()) GTEST_SKIP() << "ports 8010/8056 are taken on this machine";
    // Sidecars are looked for in the executable's own folder, so the program is copied in beside
    // the fakes.
    std::filesystem::copy_file(KESTROVA_DESKTOP_EXE, d.exe());
    put_sidecars(d, {"stdout=from the server\\n"});
    std::filesystem::create_directories(d.bin / "sdk-runner");
    std::ofstream(d.bin / "sdk-runner" / "runner.mjs") << "// runner\n";

    platform::proc::Command cmd(d.exe().native());
    // Dropping the inherited environment also drops DISPLAY and WAYLAND_DISPLAY, which is what
    // leaves the program without a display.
    cmd.env_clear();
    cmd.env("PATH", "/usr/bin:/bin");
    cmd.env("HOME", d.root.native());
    cmd.env("SHELL", "/bin/sh");
    cmd.set_stdout(platform::proc::Stdio::pipe());
    cmd.set_stderr(platform::proc::Stdio::pipe());
    auto child = platform::proc::spawn(cmd);
    ASSERT_TRUE(child.has_value());
    auto slurp = [](platform::proc::UniqueFd& fd) {
        std::string out;
        char buf[4096];
        // Ends when read returns 0, which happens once every process holding the write end has
        // closed it.
        for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) out.append(buf, n);
        return out;
    };
    std::string out, err;
    // Both pipes are drained at once; reading them in turn could block the child on a full pipe
    // while this side waits on the other.
    std::thread read_out([&] { out = slurp(child->stdout_pipe()); });
    err = slurp(child->stderr_pipe());
    read_out.join();
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, std::optional<int>(101));
    EXPECT_EQ(out, "");  // start-up writes only to standard error

    auto server = read_record(d.record("server"), 0ms);
    ASSERT_TRUE(server.has_value());
    const std::string bin = d.bin.native();
    const std::string expect =
        "[sidecar] bundled sdk-runner: " + bin + "/sdk-runner/runner.mjs\n" +
        "[sidecar] starting " + bin + "/kestrova-server on port " + server->args.at(2) + "\n" +
        "[sidecar] starting " + bin + "/kestrova-trig (http 8010)\n" + "[sidecar] starting " + bin +
        "/kestrova-tasksd (http 8056)\n" +
        "error while running Kestrova Rozoda: the display could not be opened\n";
    // An exact match, so the order of the start lines counts and the server's own "from the
    // server" line must not appear here.
    EXPECT_EQ(err, expect);
    EXPECT_EQ(server->env["KESTROVA_SDK_RUNNER"], bin + "/sdk-runner/runner.mjs");
    // The shell ended without its exit handling; the kernel ends what it started.
    for (const char* name : {"server", "trig", "tasksd"}) {
        auto rec = read_record(d.record(name), 0ms);
        ASSERT_TRUE(rec.has_value()) << name;
        // Uses the default wait of 20 seconds: the children are killed and reaped outside this
        // test, possibly a moment after the program's own exit was collected.
        EXPECT_TRUE(gone(rec->pid)) << name;
    }
}

}  // namespace
}  // namespace kestrova::desktop
