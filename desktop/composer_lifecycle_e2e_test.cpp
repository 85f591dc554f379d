// The composer across the end of the program and its next start, in the real window under a
// virtual display: an edit made just before the window goes (by its own close button, by the
// window manager, by SIGTERM) is on the canvas after a real restart of the program; a wire drawn
// just before the close is drawn again; a wired flow restarted again and again on a machine whose
// processors the test keeps busy shows the whole flow and draws exactly the wires its document
// holds, every time; and a second start on the same home brings the first window forward and
// ends. Screenshots of the restored canvas are left in the build folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/canvas_view.h"
#include "testing/cpu_load.h"
#include "testing/flow_nodes.h"
#include "testing/program_window.h"
#include "testing/webdriver.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kestrova::testing::agent_node;
using kestrova::testing::trigger_node;
using kestrova::testing::wire;
using Driver = kestrova::testing::WebDriver;
using Renderer = kestrova::testing::WebDriverServer::Renderer;
using namespace std::chrono_literals;

const char* const kCtrl = "\xee\x80\x89";  // U+E009

// The canvas as the program keeps it between runs: a trigger and two agents, wired as `edges`.
json canvas(const json& edges) {
    return {{"id", "lifecycle"},
            {"name", "Lifecycle flow"},
            {"description", ""},
            {"version", "1.0"},
            {"nodes", json::array({trigger_node(), agent_node("agent-1", "Agent 1", 300, 100),
                                   agent_node("agent-2", "Agent 2", 560, 220)})},
            {"edges", edges},
            {"editor", {{"flowId", nullptr}, {"dirty", true}}}};
}

// The document's wires, each as "source>target", sorted.
json wires_of(const json& doc) {
    std::vector<std::string> out;
    if (doc.is_object() && doc.contains("edges")) {
        for (const auto& e : doc["edges"])
            out.push_back(e.value("source", "") + ">" + e.value("target", ""));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string node(const std::string& id) {
    return ".react-flow__node[data-id=\"" + id + "\"]";
}

using kestrova::testing::kDrawnWires;

class Lifecycle : public kestrova::testing::WindowTest {
  protected:
    Lifecycle() : WindowTest("kestrova-lifecycle-e2e-") {}

    void SetUp() override {
        make_folders();
        start_driver();
    }

    // A program a failed test left running goes with it, so the next test finds only its own.
    void TearDown() override {
        driver_.stop();
        kestrova::testing::end_programs(KESTROVA_DESKTOP_BINARY, home_);
        WindowTest::TearDown();
    }

    fs::path autosave_file() const {
        return home_ / ".kestrova" / "flows" / ".autosave" / "canvas.json";
    }

    void keep_canvas(const json& doc) const {
        fs::create_directories(autosave_file().parent_path());
        std::ofstream(autosave_file()) << doc.dump(2);
    }

    json kept_canvas() const {
        std::ifstream in(autosave_file());
        return json::parse(in, nullptr, false);
    }

    // A new start of the program, once its canvas is back; its process is found too. A start
    // beside busy processes may take long to show its page.
    std::unique_ptr<Driver> launch() {
        auto d = std::make_unique<Driver>(port_, 60s);
        if (!d->start(KESTROVA_DESKTOP_BINARY)) {
            ADD_FAILURE() << "the program did not start";
            return d;
        }
        pid_ = kestrova::testing::find_program(KESTROVA_DESKTOP_BINARY, home_);
        EXPECT_TRUE(pid_.has_value()) << "the program's process was not found";
        d->wait_for("the restored composer",
                    "return document.documentElement.dataset.interactive === 'true' && "
                    "!!document.querySelector('" +
                        std::string(".react-flow__node[data-id=\\\"agent-1\\\"]") + "')");
        return d;
    }

    // The program has ended by itself; its session and driver are dropped and a new driver is
    // started for the next launch.
    void after_exit(std::unique_ptr<Driver>& d, const std::string& how) {
        ASSERT_TRUE(pid_.has_value());
        EXPECT_TRUE(kestrova::testing::wait_gone(*pid_, 15s))
            << "the program was still running 15 s after " << how;
        d->quit();
        d.reset();
        driver_.stop();
        pid_.reset();
        start_driver(renderer_);
    }

    // A click of the title bar's close button with the real pointer (the page goes away in the
    // middle of it).
    void click_close(Driver& d) {
        ASSERT_TRUE(kestrova::testing::click_in_window(*pid_, d.centre(".titlebar button.close")));
    }

    // Ends the program the way a person would: the title bar's close button.
    void close_by_title_bar(std::unique_ptr<Driver>& d) {
        click_close(*d);
        after_exit(d, "the title bar's close");
    }

    std::optional<pid_t> pid_;
    Renderer renderer_ = Renderer::Plain;
};

enum class Close { TitleBar, WindowManager, Terminate };

std::string describe(Close how) {
    switch (how) {
        case Close::TitleBar:
            return "the title bar's close button";
        case Close::WindowManager:
            return "the window manager's close";
        case Close::Terminate:
            return "SIGTERM";
    }
    return "";
}

// A rename, then the window closed at once: the new name is what the next start shows.
TEST_F(Lifecycle, RenameJustBeforeTheWindowClosesIsKept) {
    keep_canvas(canvas(json::array({wire("edge-1", "trigger-1", "agent-1")})));
    for (Close how : {Close::TitleBar, Close::WindowManager, Close::Terminate}) {
        SCOPED_TRACE(describe(how));
        const std::string name = "Renamed before " + describe(how);
        auto d = launch();
        d->click(node("agent-1"));
        d->click("[data-testid=\"field-name\"]");
        d->chord(kCtrl, "a");
        d->type(name);
        // No pause and no leaving the field: the window goes while the field still holds the
        // text (the title bar's button takes the focus, the other two do not).
        switch (how) {
            case Close::TitleBar:
                click_close(*d);
                break;
            case Close::WindowManager:
                ASSERT_TRUE(kestrova::testing::close_like_window_manager(*pid_));
                break;
            case Close::Terminate:
                ASSERT_EQ(::kill(*pid_, SIGTERM), 0);
                break;
        }
        after_exit(d, describe(how));
        const json kept = kept_canvas();
        ASSERT_TRUE(kept.is_object()) << "no canvas kept after " << describe(how);
        json kept_name;
        for (const auto& n : kept["nodes"])
            if (n.value("id", "") == "agent-1") kept_name = n["data"]["name"];
        EXPECT_EQ(kept_name, name) << kept.dump();

        d = launch();
        d->wait_for("the new name on the canvas",
                    "return document.querySelector('" +
                        std::string(".react-flow__node[data-id=\\\"agent-1\\\"] .fnode-name") +
                        "').textContent === " + json(name).dump());
        ASSERT_EQ(::kill(*pid_, SIGTERM), 0);
        after_exit(d, "SIGTERM");
    }
}

// SIGTERM the moment the last key of a rename is in, thirty times beside eight busy processes:
// every next start finds the whole rename.
TEST_F(Lifecycle, TerminatedRightAfterTypingKeepsTheEditEveryTime) {
    keep_canvas(canvas(json::array({wire("edge-1", "trigger-1", "agent-1")})));
    const kestrova::testing::CpuLoad load(8);
    ASSERT_EQ(load.size(), 8u);
    std::vector<std::string> lost;
    for (int i = 1; i <= 30; ++i) {
        const std::string name = "Terminated at " + std::to_string(i);
        auto d = launch();
        d->click(node("agent-1"));
        d->click("[data-testid=\"field-name\"]");
        d->chord(kCtrl, "a");
        d->type(name);
        ASSERT_EQ(::kill(*pid_, SIGTERM), 0);
        after_exit(d, "SIGTERM");
        json kept_name;
        const json kept = kept_canvas();
        if (kept.is_object() && kept.contains("nodes")) {
            for (const auto& n : kept["nodes"])
                if (n.value("id", "") == "agent-1") kept_name = n["data"]["name"];
        }
        if (kept_name != name) lost.push_back(name + " (kept: " + kept_name.dump() + ")");
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " of 30 lost, the first: " << lost.front();
}

// A wire drawn by mouse, then the window closed at once: after the restart it is drawn.
TEST_F(Lifecycle, WireDrawnJustBeforeTheWindowClosesIsDrawnAfterTheRestart) {
    keep_canvas(canvas(json::array()));
    auto d = launch();
    EXPECT_EQ(d->js(kDrawnWires), json::array());
    d->drag(d->centre(node("trigger-1") + " .react-flow__handle.source"),
            d->centre(node("agent-1") + " .react-flow__handle.target"));
    d->wait_for("the wire", "return document.querySelectorAll('.react-flow__edge').length === 1");
    close_by_title_bar(d);
    EXPECT_EQ(kept_canvas()["edges"].size(), 1u) << kept_canvas().dump();

    d = launch();
    const json drawn =
        d->wait_for("the wire drawn again", std::string("return (() => {") + kDrawnWires +
                                                "})().join(',') === 'trigger-1>agent-1'");
    EXPECT_EQ(drawn, true) << d->js(kDrawnWires);
    d->screenshot(artifacts_ / "lifecycle-wire-restored.png");
    d->quit();
}

// What a start shows, as one JSON object: the wires drawn (as kDrawnWires gives them), the nodes
// not wholly inside the canvas's visible box, and what the canvas looked like, for the failure's
// message.
const char* const kShown = R"JS(
  const wires = (() => {WIRES})();
  const pane = document.querySelector('.react-flow').getBoundingClientRect();
  const box = (b) => [Math.round(b.left), Math.round(b.top), Math.round(b.right), Math.round(b.bottom)];
  const outside = [];
  const nodes = {};
  for (const n of document.querySelectorAll('.react-flow__node')) {
    const b = n.getBoundingClientRect();
    nodes[n.dataset.id] = box(b);
    if (b.left < pane.left - 1 || b.top < pane.top - 1 || b.right > pane.right + 1 || b.bottom > pane.bottom + 1)
      outside.push(n.dataset.id);
  }
  const edges = [...document.querySelectorAll('.react-flow__edge')].map((g) => {
    const path = g.querySelector('path.react-flow__edge-path');
    return [g.getAttribute('aria-label'), path ? path.getAttribute('d') : null];
  });
  const handles = [...document.querySelectorAll('.react-flow__handle')].map((h) =>
    [h.closest('.react-flow__node')?.dataset.id, h.classList.contains('source') ? 'source' : 'target', box(h.getBoundingClientRect())]);
  return {wires, outside, pane: box(pane), nodes, edges, handles,
          viewport: getComputedStyle(document.querySelector('.react-flow__viewport')).transform,
          size: [innerWidth, innerHeight]};)JS";

std::string shown_script() {
    std::string script = kShown;
    script.replace(script.find("WIRES"), 5, kDrawnWires);
    return script;
}

// A start of the program from outside the driver, as a second click on its icon makes one, with
// this process's environment (so the same HOME). What it wrote to standard error and how it ended,
// or none when it was still running after `limit` (it is killed then).
struct Ended {
    int status = -1;
    std::string err;
};

std::optional<Ended> start_and_wait(std::chrono::seconds limit) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    char* argv[] = {const_cast<char*>(KESTROVA_DESKTOP_BINARY), nullptr};
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, KESTROVA_DESKTOP_BINARY, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return std::nullopt;
    }
    Ended out;
    const auto end = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    bool eof = false;
    // Until it has ended and everything it wrote has been read.
    while (!ended || !eof) {
        pollfd p{fds[0], POLLIN, 0};
        if (!eof && ::poll(&p, 1, 50) > 0) {
            char buf[512];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n > 0) out.err.append(buf, static_cast<std::size_t>(n));
            if (n == 0) eof = true;
        } else if (eof) {
            std::this_thread::sleep_for(20ms);
        }
        int status = 0;
        if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= end) {
            if (!ended) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
            break;
        }
    }
    ::close(fds[0]);
    if (!ended) return std::nullopt;
    return out;
}

// A second start on the same home, while the first holds an edit not yet written anywhere and
// another window lies over it: the second ends at once, having brought the first window to the
// front; the first runs on with its edit, and keeps it when it closes.
TEST_F(Lifecycle, ASecondStartOnTheSameHomeBringsTheFirstWindowForwardAndEnds) {
    keep_canvas(canvas(json::array({wire("edge-1", "trigger-1", "agent-1")})));
    auto d = launch();
    const pid_t first = *pid_;
    d->click(node("agent-1"));
    d->click("[data-testid=\"field-name\"]");
    d->chord(kCtrl, "a");
    const std::string name = "Edited in the first window";
    d->type(name);

    const auto rect = kestrova::testing::window_rect(first);
    ASSERT_TRUE(rect.has_value());
    const kestrova::testing::CoverWindow cover(*rect);
    ASSERT_NE(cover.id(), 0u);
    ASSERT_EQ(kestrova::testing::stacked_above(first, cover.id()), false);

    const auto second = start_and_wait(15s);
    ASSERT_TRUE(second.has_value()) << "the second start was still running after 15 s";
    EXPECT_EQ(second->status, 0) << second->err;
    EXPECT_EQ(second->err,
              "[window] Kestrova Rozoda is already open on this home folder: its window was "
              "brought forward\n");
    EXPECT_FALSE(kestrova::testing::wait_gone(first, 0ms)) << "the first program ended";
    EXPECT_EQ(kestrova::testing::stacked_above(first, cover.id()), true)
        << "the first window was not brought forward";

    // The first window's page is the one it had, with the edit still in its field.
    EXPECT_EQ(d->js("return document.querySelector('[data-testid=\"field-name\"]').value"), name);
    d->screenshot(artifacts_ / "lifecycle-second-start.png");
    close_by_title_bar(d);
    const json kept = kept_canvas();
    ASSERT_TRUE(kept.is_object());
    json kept_name;
    for (const auto& n : kept["nodes"])
        if (n.value("id", "") == "agent-1") kept_name = n["data"]["name"];
    EXPECT_EQ(kept_name, name) << kept.dump();
}

// Restarts of a wired flow while every processor is kept busy by the test: every start shows
// every node inside the canvas and draws every wire of the document it restored, at 1200x700
// (the window's own size) and after a resize to 800x560, in both renderers. Every third start
// ends while a name is still being typed, so the next one restores the page's own unwritten copy.
class Restarts : public Lifecycle, public ::testing::WithParamInterface<Renderer> {
  protected:
    // Waits (a few frames' worth, generous under load) until the start shows the whole flow and
    // `want`; what it shows then, whether or not it came to that.
    json settled(Driver& d, const json& want) {
        const std::string script = shown_script();
        json shown;
        const auto end = std::chrono::steady_clock::now() + 5s;
        do {
            shown = d.js(script);
            if (shown["wires"] == want && shown["outside"].empty()) break;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < end);
        return shown;
    }
};

TEST_P(Restarts, EveryStartUnderLoadShowsTheWholeFlowAndDrawsEveryWire) {
    renderer_ = GetParam();
    driver_.stop();
    start_driver(renderer_);
    keep_canvas(canvas(json::array(
        {wire("edge-1", "trigger-1", "agent-1"), wire("edge-2", "agent-1", "agent-2")})));
    const json want = json::array({"agent-1>agent-2", "trigger-1>agent-1"});
    const std::string tag = kestrova::testing::WebDriverServer::name(renderer_);
    const kestrova::testing::CpuLoad load;
    ASSERT_EQ(load.size(), std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE("start " + std::to_string(i + 1));
        ASSERT_EQ(wires_of(kept_canvas()), want) << kept_canvas().dump();
        auto d = launch();
        json shown = settled(*d, want);
        EXPECT_EQ(shown["wires"], want) << "at 1200x700: " << shown.dump();
        EXPECT_EQ(shown["outside"], json::array()) << "at 1200x700: " << shown.dump();
        if (i == 0) d->screenshot(artifacts_ / ("lifecycle-restored-1200x700-" + tag + ".png"));
        if (i % 4 == 1) {
            d->call("POST", "window/rect", {{"width", 800}, {"height", 560}});
            d->wait_for("the small window", "return innerWidth === 800 && innerHeight === 560");
            shown = settled(*d, want);
            EXPECT_EQ(shown["wires"], want) << "at 800x560: " << shown.dump();
            EXPECT_EQ(shown["outside"], json::array()) << "at 800x560: " << shown.dump();
            if (i == 1) {
                // The small window's picture is taken in the dark theme, then the theme is put
                // back for the starts after it.
                d->click("button[aria-label=\"Switch theme\"]");
                d->wait_for("the dark theme",
                            "return !!document.querySelector("
                            "'button[aria-label=\"Switch theme\"][title=\"Light theme\"]')");
                d->screenshot(artifacts_ / ("lifecycle-restored-800x560-dark-" + tag + ".png"));
                d->click("button[aria-label=\"Switch theme\"]");
            }
        }
        if (i % 3 == 2) {
            // The window goes in the middle of an edit: the field still holds the new name.
            d->click(node("agent-2"));
            d->click("[data-testid=\"field-name\"]");
            d->chord(kCtrl, "a");
            d->type("Agent 2 at start " + std::to_string(i + 1));
        }
        close_by_title_bar(d);
    }
}

INSTANTIATE_TEST_SUITE_P(Renderers, Restarts,
                         ::testing::Values(Renderer::Plain, Renderer::Composited),
                         [](const auto& info) {
                             return std::string(
                                 kestrova::testing::WebDriverServer::name(info.param));
                         });

}  // namespace
