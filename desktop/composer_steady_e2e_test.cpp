// The composer holds steady under a person's hands, in the real window under a virtual display
// on a busy machine: nothing under the pointer moves because a field was typed in; the advice for
// a refused run stays about that refusal; the canvas always finds its nodes (minimap drags, the
// fit key from far away, a refusal that names an agent out of view); the title bar keeps its
// buttons whatever the flow's name; the image editor's Apply button is drawn with the filter
// chosen; a start never shows an empty page before the saved work; a stop is no failure; the run
// bar's buttons keep their boxes and a double click on Stop only stops; nothing is live before the
// flow is on the canvas; the fit key works right after a palette click; tips take no click and
// cover no control beside their own (a palette item's, none at all). Screenshots are left in the
// build folder.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/canvas_view.h"
#include "testing/composer_window.h"
#include "testing/cpu_load.h"
#include "testing/display_capture.h"
#include "testing/fake_openai_server.h"
#include "testing/flow_nodes.h"
#include "testing/program_window.h"
#include "testing/webdriver.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Driver = kestrova::testing::WebDriver;
using Server = kestrova::testing::FakeOpenAiServer;
using namespace std::chrono_literals;
using kestrova::testing::agent_node;
using kestrova::testing::trigger_node;
using kestrova::testing::wire;
using kestrova::testing::write_file;
using kestrova::testing::composer::key_steps;
using kestrova::testing::composer::node;
using kestrova::testing::composer::quoted;
using kestrova::testing::composer::resize;
using kestrova::testing::composer::set_theme;
using kestrova::testing::composer::still;

const char* const kCtrl = "\xee\x80\x89";       // U+E009
const char* const kBackspace = "\xee\x80\x83";  // U+E003
const char* const kTab = "\xee\x80\x84";        // U+E004

json canvas(const json& nodes, const json& edges, const json& flow_id = nullptr,
            const std::string& name = "Steady flow") {
    return {{"id", flow_id.is_string() ? flow_id.get<std::string>() : "steady"},
            {"name", name},
            {"description", ""},
            {"version", "1.0"},
            {"nodes", nodes},
            {"edges", edges},
            {"editor", {{"flowId", flow_id}, {"dirty", false}}}};
}

// `text` typed, then, `after` the last key, a press at `at` and its release a moment later: one
// action sequence, the pointer waiting out the keys tick by tick.
void type_then_press(Driver& d, const std::string& text, Driver::Point at,
                     std::chrono::milliseconds after) {
    const json keys = key_steps(text);
    json pointer = json::array();
    for (std::size_t i = 0; i < keys.size(); ++i) pointer.push_back({{"type", "pause"}});
    pointer.push_back({{"type", "pause"}, {"duration", after.count()}});
    pointer.push_back(
        {{"type", "pointerMove"}, {"duration", 0}, {"x", at.first}, {"y", at.second}});
    pointer.push_back({{"type", "pointerDown"}, {"button", 0}});
    pointer.push_back({{"type", "pause"}, {"duration", 80}});
    pointer.push_back({{"type", "pointerUp"}, {"button", 0}});
    d.call("POST", "actions",
           {{"actions", json::array({json{{"type", "key"}, {"id", "keyboard"}, {"actions", keys}},
                                     json{{"type", "pointer"},
                                          {"id", "mouse"},
                                          {"parameters", {{"pointerType", "mouse"}}},
                                          {"actions", pointer}}})}});
    d.call("DELETE", "actions");
}

// Waits until the canvas's view has stood still for a few frames (a glide has ended).
void view_still(Driver& d) {
    d.js(
        "return new Promise((done) => { let last = null, same = 0; const look = () => {"
        " const k = getComputedStyle(document.querySelector('.react-flow__viewport')).transform;"
        " same = k === last ? same + 1 : 0; last = k;"
        " if (same >= 5) done(true); else requestAnimationFrame(look); }; look(); })");
}

// The canvas's view: x, y, zoom.
json view_of(Driver& d) {
    return d.js(
        "const m = new DOMMatrix(getComputedStyle(document.querySelector("
        "'.react-flow__viewport')).transform); return {x: m.e, y: m.f, zoom: m.a};");
}

// A drag as a hand makes it on a small target: a move of a pixel or two each frame.
void fine_drag(Driver& d, Driver::Point from, Driver::Point to, int steps) {
    json moves = json::array();
    moves.push_back(
        {{"type", "pointerMove"}, {"duration", 0}, {"x", from.first}, {"y", from.second}});
    moves.push_back({{"type", "pointerDown"}, {"button", 0}});
    for (int i = 1; i <= steps; ++i) {
        moves.push_back({{"type", "pointerMove"},
                         {"duration", 16},
                         {"x", from.first + (to.first - from.first) * i / steps},
                         {"y", from.second + (to.second - from.second) * i / steps}});
    }
    moves.push_back({{"type", "pointerUp"}, {"button", 0}});
    d.pointer(moves);
}

// Selects nothing: the inspector shows the flow.
void select_nothing(Driver& d) {
    d.js(
        "document.querySelector('.react-flow__pane').dispatchEvent(new MouseEvent('click', "
        "{bubbles: true}))");
    d.wait_for("the flow's inspector",
               "return !!document.querySelector('[data-testid=\"flow-name\"]')");
}

// Every test runs on a busy machine: eight spinning processes beside the program, for as long as
// the test lasts.
class Steady : public kestrova::testing::composer::ComposerWindowTest {
  protected:
    Steady() : ComposerWindowTest("kestrova-steady-e2e-", KESTROVA_DESKTOP_BINARY) {}

    void SetUp() override {
        ComposerWindowTest::SetUp();
        load_.emplace(8);
    }
    void TearDown() override {
        load_.reset();
        ComposerWindowTest::TearDown();
    }

    // Starts the program with a saved flow, "Kept flow", again and again: at least `least`
    // times, and up to `most` until the watch `look(driver, start)` began before the saved work
    // was shown (it says so) in three starts: enough to have seen what an early frame shows.
    template <class Look>
    void starts_with_a_saved_flow(int least, int most, Look look) {
        const json nodes =
            json::array({trigger_node(), agent_node("agent-1", "Agent 1", 300, 120, "local:m")});
        const json edges = json::array({wire("edge-1", "trigger-1", "agent-1")});
        keep_canvas(canvas(nodes, edges, "kept-flow", "Kept flow"));
        write_file(flows() / "kept-flow.json",
                   canvas(nodes, edges, "kept-flow", "Kept flow").dump(2));
        int early = 0;
        for (int i = 0; i < least || (early < 3 && i < most); ++i) {
            SCOPED_TRACE("start " + std::to_string(i + 1));
            auto d = std::make_unique<Driver>(port_, std::chrono::seconds{90});
            ASSERT_TRUE(d->start(KESTROVA_DESKTOP_BINARY));
            pid_ = kestrova::testing::find_program(KESTROVA_DESKTOP_BINARY, home_);
            ASSERT_TRUE(pid_.has_value());
            if (look(*d, i)) ++early;
            end(d);
        }
        EXPECT_GE(early, 3);
    }

    std::optional<kestrova::testing::CpuLoad> load_;
};

// The tools listed in the inspector, in order, and those ticked.
json tool_names(Driver& d) {
    return d.js(
        "return [...document.querySelectorAll('.tool-choice span')].map(s => s.textContent)");
}
json ticked(Driver& d) {
    return d.js(
        "return [...document.querySelectorAll('.tool-choice')].filter(l => "
        "l.querySelector('input').checked).map(l => l.querySelector('span').textContent)");
}

const char* const kNoModelShown =
    "return [...document.querySelectorAll('.inspector .field-problem')].some(e => "
    "e.textContent === 'an agent node has no model selected')";

// A model typed into an agent that has none makes the red "no model" line go once it is handed
// over; a click aimed at the tools list right after the last key (at once, and at the moments the
// field hands its text over) ticks the tool it was aimed at, pressed and released on it.
TEST_F(Steady, AClickAtTheToolsListRightAfterTypingAModelTicksWhatItAimedAt) {
    keep_canvas(canvas(json::array({trigger_node(), agent_node("agent-1", "Agent 1", 300, 120)}),
                       json::array({wire("edge-1", "trigger-1", "agent-1")})));
    auto d = launch();
    // The run area folded, the inspector shows the model field and the tools list together.
    d->click("[data-testid=\"run-fold\"]");
    still(*d, node("agent-1"));
    d->click(node("agent-1"));
    d->wait_for("the agent's inspector",
                "return !!document.querySelector('[data-testid=\"field-model\"]')");
    const json names = tool_names(*d);
    const std::vector<int> delays = {0, 150, 300, 450, 600, 800, 1100};
    ASSERT_GE(names.size(), delays.size() + 1) << names;
    const std::string field = "[data-testid=\"field-model\"]";
    for (std::size_t round = 0; round < delays.size(); ++round) {
        const std::string aimed = names[round].get<std::string>();
        SCOPED_TRACE("click " + std::to_string(delays[round]) + " ms after the last key, at " +
                     aimed);
        // The field emptied and handed over: the agent has no model, and the page says so.
        d->click(field);
        d->chord(kCtrl, "a");
        d->type(kBackspace);
        d->wait_for("the no-model line", kNoModelShown, 20s);
        const json before = ticked(*d);
        // Aimed while the field has the focus, as a hand aims while typing.
        const std::string box = ".tool-choice:nth-child(" + std::to_string(round + 1) + ") input";
        ASSERT_EQ(d->js("const b = document.querySelector(" + quoted(box) +
                        ").getBoundingClientRect(), i = document.querySelector('.inspector')"
                        ".getBoundingClientRect(); return b.top >= i.top && b.bottom <= i.bottom;"),
                  true)
            << "the box is not in the inspector's view";
        const Driver::Point at = d->centre(box);
        type_then_press(*d, "local:m" + std::to_string(round), at,
                        std::chrono::milliseconds{delays[round]});
        d->wait_for("the model handed over",
                    std::string("return !(() => {") + kNoModelShown + "})()", 20s);
        json want = before;
        want.push_back(aimed);
        json got = ticked(*d);
        // The order of the ticked boxes is the list's.
        std::vector<std::string> w = want.get<std::vector<std::string>>(),
                                 g = got.get<std::vector<std::string>>();
        std::sort(w.begin(), w.end());
        std::sort(g.begin(), g.end());
        EXPECT_EQ(g, w) << "ticked " << got.dump() << " after aiming at " << aimed;
        if (round == 3) {
            set_theme(*d, "light");
            d->screenshot(artifacts_ / "steady-tools-click-1200x700-light.png");
        }
    }
    d->quit();
}

const char* const kStartFailure =
    "return document.querySelector('[data-testid=\"start-failure\"]')?.textContent ?? null";

// A run refused for a model whose provider kind is mistyped: the advice names that kind. Once the
// model is corrected, the box never says that the corrected kind is missing: what it says is
// about the refused flow or the flow as it is, never the refusal's text with the new flow's pick;
// and it is shown as past, the cause being mended.
TEST_F(Steady, TheAdviceForARefusedRunStaysTrueAfterTheModelIsCorrected) {
    keep_canvas(canvas(
        json::array({trigger_node(), agent_node("agent-1", "Agent 1", 300, 120, "ocal:llama")}),
        json::array({wire("edge-1", "trigger-1", "agent-1")})));
    auto d = launch();
    d->click("[data-testid=\"run-button\"]");
    const json refused = d->wait_for(
        "the refusal",
        "return document.querySelector('[data-testid=\"binding-advice\"]')?.textContent");
    EXPECT_NE(refused.get<std::string>().find("has no provider \"ocal\""), std::string::npos)
        << refused;
    EXPECT_NE(refused.get<std::string>().find("\"ocal:llama\""), std::string::npos) << refused;

    d->click(node("agent-1"));
    d->click("[data-testid=\"field-model\"]");
    d->chord(kCtrl, "a");
    d->type("local:llama");
    d->type(kTab);
    d->wait_for("the corrected model on the node", "return document.querySelector(" +
                                                       quoted(node("agent-1")) +
                                                       ").textContent.includes('local:llama')");
    // Watched over a few frames after the change: the text never turns false.
    const json said = d->js(R"JS(
      return new Promise((done) => {
        const seen = new Set();
        let frames = 0;
        const look = () => {
          const e = document.querySelector('[data-testid="start-failure"]');
          if (e) seen.add(e.textContent);
          if (++frames >= 30) done([...seen]); else requestAnimationFrame(look);
        };
        look();
      });)JS");
    ASSERT_TRUE(said.is_array());
    ASSERT_FALSE(said.empty()) << "the refusal's box went away";
    for (const auto& text : said) {
        const std::string t = text.get<std::string>();
        EXPECT_EQ(t.find("no provider \"local\""), std::string::npos) << t;
        EXPECT_EQ(t.find("the model \"local:llama\""), std::string::npos) << t;
    }
    // The cause mended, the refusal is shown as past: no alarm, and the status says so.
    EXPECT_EQ(d->js("const e = document.querySelector('[data-testid=\"start-failure\"]');"
                    " return [e.dataset.past ?? null, !!e.querySelector('[role=\"alert\"]'),"
                    " document.querySelector('[data-testid=\"run-summary\"]').textContent];"),
              json::array({"true", false, "The last run did not start."}));
    set_theme(*d, "light");
    d->screenshot(artifacts_ / "steady-advice-corrected-1200x700-light.png");
    d->quit();
}

// Whether every node lies inside the canvas and the minimap is drawn.
const char* const kAllInViewWithMinimap = R"JS(
  const box = document.querySelector('.react-flow').getBoundingClientRect();
  const out = [...document.querySelectorAll('.react-flow__node')].filter((n) => {
    const b = n.getBoundingClientRect();
    return b.left < box.left || b.top < box.top || b.right > box.right || b.bottom > box.bottom;
  }).map((n) => n.dataset.id);
  const map = document.querySelector('.react-flow__minimap');
  const m = map ? map.getBoundingClientRect() : null;
  return { out, minimap: !!m && m.width > 50 && m.height > 30 };)JS";

// Drags on the minimap move the view with its rectangle, in proportion; after four of them, and
// after the view was dragged far away, the fit key shows every node (and the minimap stays); a run
// refused for an agent without a model that lies out of view brings it into view.
TEST_F(Steady, TheCanvasAlwaysFindsItsNodes) {
    keep_canvas(canvas(
        json::array({trigger_node(), agent_node("agent-1", "Agent 1", 320, 60, "local:m"),
                     agent_node("agent-2", "Agent 2", 620, 260, "local:m"),
                     agent_node("agent-3", "Agent 3", 920, 60)}),
        json::array({wire("edge-1", "trigger-1", "agent-1"), wire("edge-2", "agent-1", "agent-2"),
                     wire("edge-3", "agent-2", "agent-3")})));
    auto d = launch();
    still(*d, node("agent-3"));
    const json start = d->js(kAllInViewWithMinimap);
    ASSERT_EQ(start["out"], json::array()) << start;
    ASSERT_EQ(start["minimap"], true) << start;

    // Four short drags on the minimap: each moves the view by the drag times the minimap's scale
    // (flow units per minimap pixel, read from its picture) times the zoom.
    const std::string scale_js = R"JS(
      const svg = document.querySelector('.react-flow__minimap svg');
      const v = svg.viewBox.baseVal, b = svg.getBoundingClientRect();
      return Math.max(v.width / b.width, v.height / b.height);)JS";
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("minimap drag " + std::to_string(i + 1));
        const double scale = d->js(scale_js).get<double>();
        const json before = view_of(*d);
        const Driver::Point from = d->centre(".react-flow__minimap svg");
        const int dx = i % 2 == 0 ? 24 : -16, dy = i < 2 ? 12 : -20;
        fine_drag(*d, from, {from.first + dx, from.second + dy}, 24);
        view_still(*d);
        const json after = view_of(*d);
        const double zoom = before["zoom"].get<double>();
        const double want_x = -dx * scale * zoom, want_y = -dy * scale * zoom;
        const double got_x = after["x"].get<double>() - before["x"].get<double>();
        const double got_y = after["y"].get<double>() - before["y"].get<double>();
        // A pixel of the pointer is a few flow units of the minimap: the view lands within two
        // pixels' worth of where the rectangle was taken.
        const double slack = 2 * scale * zoom + 2;
        EXPECT_NEAR(got_x, want_x, slack) << before << " -> " << after << " scale " << scale;
        EXPECT_NEAR(got_y, want_y, slack) << before << " -> " << after << " scale " << scale;
    }
    set_theme(*d, "light");
    d->screenshot(artifacts_ / "steady-minimap-dragged-1200x700-light.png");
    const auto fit_key = [&] {
        d->js("document.querySelector('main.canvas').focus()");
        d->type("f");
        view_still(*d);
        return d->js(kAllInViewWithMinimap);
    };
    json fitted = fit_key();
    EXPECT_EQ(fitted["out"], json::array()) << fitted;
    EXPECT_EQ(fitted["minimap"], true) << fitted;

    // The view dragged far away on the canvas itself, then the fit key.
    for (int i = 0; i < 12; ++i) {
        const Driver::Point pane = d->centre(".react-flow__pane");
        d->drag({pane.first + 150, pane.second + 80}, {pane.first - 150, pane.second - 80});
    }
    view_still(*d);
    const json far = view_of(*d);
    EXPECT_LT(far["x"].get<double>(), -2500) << far;
    d->screenshot(artifacts_ / "steady-far-away-1200x700-light.png");
    fitted = fit_key();
    EXPECT_EQ(fitted["out"], json::array()) << fitted;
    EXPECT_EQ(fitted["minimap"], true) << fitted;
    d->screenshot(artifacts_ / "steady-fit-from-far-1200x700-light.png");

    // Far away again, a run is refused for Agent 3, which has no model: it is selected and shown.
    for (int i = 0; i < 6; ++i) {
        const Driver::Point pane = d->centre(".react-flow__pane");
        d->drag({pane.first - 150, pane.second - 80}, {pane.first + 150, pane.second + 80});
    }
    view_still(*d);
    d->click("[data-testid=\"run-button\"]");
    const json said = d->wait_for("the refusal", kStartFailure);
    EXPECT_NE(said.get<std::string>().find("Agent 3 has no model"), std::string::npos) << said;
    d->wait_for("Agent 3 selected", "return document.querySelector(" + quoted(node("agent-3")) +
                                        ")?.classList.contains('selected')");
    view_still(*d);
    const json out = d->js(kestrova::testing::kNodesOutOfView);
    for (const auto& id : out) EXPECT_NE(id, "agent-3") << out;
    d->screenshot(artifacts_ / "steady-refusal-shows-agent-1200x700-light.png");
    d->quit();
}

// Whether the window's buttons lie inside the window and nothing makes the page wider.
const char* const kButtonsInWindow = R"JS(
  const close = document.querySelector('[aria-label="Close"]').getBoundingClientRect();
  const full = document.querySelector('[aria-label="Full screen"]').getBoundingClientRect();
  const max = document.querySelector('[aria-label="Maximise"]').getBoundingClientRect();
  const inside = (b) => b.left >= 0 && b.right <= innerWidth && b.width > 20 && b.top >= 0 && b.bottom <= innerHeight;
  const wide = Math.max(document.documentElement.scrollWidth, document.body.scrollWidth);
  return { close: inside(close), full: inside(full), max: inside(max), wide, inner: innerWidth,
           inspector: document.querySelector('.inspector').getBoundingClientRect().right <= innerWidth };)JS";

// At 800x560 an 80-character flow name is cut with an ellipsis (whole in its tip): the window's
// buttons stay in the window and the page is no wider than it, also while a save's notice shows.
TEST_F(Steady, ALongFlowNameLeavesTheWindowsButtonsInTheWindow) {
    keep_canvas(
        canvas(json::array({trigger_node(), agent_node("agent-1", "Agent 1", 300, 120, "local:m")}),
               json::array({wire("edge-1", "trigger-1", "agent-1")}), "long-flow"));
    auto d = launch();
    resize(*d, 800, 560);
    set_theme(*d, "dark");
    const std::string name =
        "Summarise the repository for a new developer, and list the open questions in it.";
    ASSERT_EQ(name.size(), 80u);
    select_nothing(*d);
    d->click("[data-testid=\"flow-name\"]");
    d->chord(kCtrl, "a");
    d->type(name);
    d->type(kTab);
    d->wait_for("the name in the title bar",
                "return document.querySelector('[data-testid=\"title-flow\"]').textContent === " +
                    quoted(name));
    const json want = {{"close", true}, {"full", true}, {"max", true},
                       {"wide", 800},   {"inner", 800}, {"inspector", true}};
    EXPECT_EQ(d->js(kButtonsInWindow), want);
    EXPECT_EQ(d->js("return document.querySelector('[data-testid=\"title-flow\"]').title"), name);
    d->screenshot(artifacts_ / "steady-long-name-800x560-dark.png");

    d->chord(kCtrl, "s");
    d->wait_for("the save's notice",
                "return document.querySelector('.toast')?.textContent === 'Saved as "
                "\"long-flow\".'");
    EXPECT_EQ(d->js(kButtonsInWindow), want);
    d->screenshot(artifacts_ / "steady-long-name-notice-800x560-dark.png");
    // The close button is there for the real pointer too.
    const Driver::Point close = d->centre("[aria-label=\"Close\"]");
    EXPECT_LT(close.first, 800);
    d->quit();
}

// The screen's pixels of the element's box, shrunk by a pixel on each side, and that box on the
// screen (x, y, width, height).
struct Crop {
    std::vector<std::uint8_t> pixels;
    std::array<int, 4> box{};
};
Crop crop_on_screen(Driver& d, pid_t pid, const std::string& selector) {
    // What the page last changed is on the screen once it has drawn a frame after it.
    d.js(
        "return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => "
        "setTimeout(() => done(true), 30))))");
    const json r =
        d.js("const b = document.querySelector(" + quoted(selector) +
             ").getBoundingClientRect(); return [Math.ceil(b.left) + 1, "
             "Math.ceil(b.top) + 1, Math.floor(b.width) - 3, Math.floor(b.height) - 3];");
    const auto window = kestrova::testing::window_rect(pid);
    if (!window) return {};
    Crop c;
    c.box = {(*window)[0] + r[0].get<int>(), (*window)[1] + r[1].get<int>(), r[2].get<int>(),
             r[3].get<int>()};
    c.pixels = kestrova::testing::capture_screen(c.box[0], c.box[1], c.box[2], c.box[3]);
    return c;
}

// The share of pixels that differ clearly between two crops of the same size.
double differing(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 1.0;
    std::size_t off = 0;
    for (std::size_t i = 0; i + 3 < a.size(); i += 4) {
        int most = 0;
        for (int k = 0; k < 3; ++k) most = std::max(most, std::abs(int(a[i + k]) - int(b[i + k])));
        if (most > 48) ++off;
    }
    return static_cast<double>(off) / static_cast<double>(a.size() / 4);
}

// After another filter is chosen, the Apply button is drawn with that filter's name: its pixels
// on the screen are those of a button freshly made with the same label in the same place.
TEST_F(Steady, TheApplyButtonIsDrawnWithTheFilterChosen) {
    // Drawn as on a desktop with a graphics card: the page in layers of its own, composited.
    driver_.stop();
    start_driver(kestrova::testing::WebDriverServer::Renderer::Composited);
    keep_canvas(
        canvas(json::array({trigger_node(), agent_node("agent-1", "Agent 1", 300, 120, "local:m")}),
               json::array({wire("edge-1", "trigger-1", "agent-1")})));
    auto d = launch();
    ASSERT_TRUE(pid_.has_value());
    set_theme(*d, "light");
    d->click("[data-testid=\"rail-image\"]");
    d->wait_for("the image editor",
                "return !!document.querySelector('[data-testid=\"image-editor\"]:not([hidden])')");
    d->js(R"JS(
      const c = document.createElement('canvas');
      c.width = 320; c.height = 200;
      const g = c.getContext('2d');
      g.fillStyle = '#2a6df4'; g.fillRect(0, 0, 320, 200);
      g.fillStyle = '#f4a62a'; g.fillRect(80, 50, 160, 100);
      return new Promise((done) => c.toBlob(async (b) => {
        await window.__KESTROVA_SHELL__.core.invoke('write_clipboard_image', new Uint8Array(await b.arrayBuffer()));
        done(true);
      }, 'image/png'));)JS");
    d->click("[data-testid=\"ie-paste\"]");
    d->wait_for("the pasted picture",
                "return document.querySelector('[data-testid=\"ie-meta\"]')?.textContent"
                ".startsWith('clipboard · ')",
                60s);
    const std::string apply = "[data-testid=\"ie-apply\"]";
    const std::vector<std::pair<std::string, std::string>> switches = {{"lens_blur", "motion_blur"},
                                                                       {"twirl", "add_noise"},
                                                                       {"gaussian_blur", "mosaic"},
                                                                       {"unsharp_mask", "emboss"},
                                                                       {"motion_blur", "twirl"}};
    int round = 0;
    for (const auto& [first, then] : switches) {
        SCOPED_TRACE(first + " then " + then);
        for (const std::string& f : {first, then}) {
            d->click("[data-testid=\"ie-filter-" + f + "\"]");
            d->wait_for("the filter " + f + " previewed",
                        "const b = document.querySelector(" + quoted(apply) +
                            "); return document.querySelector('[data-testid=\"ie-filter-" + f +
                            "\"]').checked && document.querySelector('[data-testid=\"ie-meta\"]')"
                            ".textContent.includes('· preview') && b && !b.disabled",
                        60s);
        }
        // The pointer rests away from the button, as a hand that just chose the filter.
        const Crop drawn = crop_on_screen(*d, *pid_, apply);
        ASSERT_FALSE(drawn.pixels.empty());
        const std::string tag = std::to_string(++round);
        kestrova::testing::capture_display(drawn.box[0], drawn.box[1], drawn.box[2], drawn.box[3],
                                           artifacts_ / ("steady-apply-" + tag + "-drawn.png"));
        // A fresh button with the same label in the same place, the original set aside.
        d->js("const b = document.querySelector(" + quoted(apply) +
              "); const c = b.cloneNode(true); c.removeAttribute('data-testid');"
              " c.dataset.fresh = 'true'; b.style.display = 'none'; b.before(c);");
        const Crop fresh = crop_on_screen(*d, *pid_, "[data-fresh=\"true\"]");
        kestrova::testing::capture_display(fresh.box[0], fresh.box[1], fresh.box[2], fresh.box[3],
                                           artifacts_ / ("steady-apply-" + tag + "-fresh.png"));
        d->js(
            "document.querySelector('[data-fresh=\"true\"]').remove();"
            " document.querySelector(" +
            quoted(apply) + ").style.display = '';");
        EXPECT_EQ(drawn.box, fresh.box);
        EXPECT_LT(differing(drawn.pixels, fresh.pixels), 0.01)
            << "the button reads \""
            << d->js("return document.querySelector(" + quoted(apply) + ").textContent")
            << "\" but is drawn otherwise (see steady-apply-" << tag << "-*.png)";
    }
    d->screenshot(artifacts_ / "steady-apply-1200x700-light.png");
    d->quit();
}

// Watches every frame from as early as the test can look until the composer is usable and a few
// frames more: whether it looked before the saved work was shown, and the frames that said there
// were no saved flows or showed an untitled empty flow.
const char* const kEarlyFrames = R"JS(
  return new Promise((done) => {
    const early = document.documentElement.dataset.interactive !== 'true' &&
      !document.querySelector('.flow-list');
    const bad = [];
    let after = 0;
    const look = () => {
      const text = document.body ? document.body.innerText : '';
      const title = document.querySelector('[data-testid="title-flow"]')?.textContent ?? null;
      if (text.includes('No saved flows yet.')) bad.push('no saved flows');
      if (title === 'Untitled flow') bad.push('untitled');
      const name = document.querySelector('[data-testid="flow-name"]');
      if (name && name.value === 'Untitled flow') bad.push('untitled inspector');
      if (document.documentElement.dataset.interactive === 'true') after++;
      if (after > 10) done({ early, bad: [...new Set(bad)], title });
      else requestAnimationFrame(look);
    };
    look();
  });)JS";

// Starts on a busy machine with a saved flow: no frame says "No saved flows yet." nor shows an
// empty "Untitled flow" before the saved work is there.
TEST_F(Steady, NoStartShowsAFalseEmptyPage) {
    starts_with_a_saved_flow(8, 20, [&](Driver& d, int i) {
        const json frames = d.js(kEarlyFrames);
        EXPECT_EQ(frames["bad"], json::array()) << frames;
        EXPECT_EQ(frames["title"], "Kept flow") << frames;
        if (i == 0) d.screenshot(artifacts_ / "steady-start-1200x700.png");
        return frames["early"] == true;
    });
}

// A stop asked for is shown as a neutral stopped state on one line at 1200 px; a provider kind
// with a typo is marked on its node and in the flow's list; a flow never run is not told to run
// again; at 800 px an agent placed from the palette leaves Agent 1 in view and does not land left
// of it.
TEST_F(Steady, SmallThings) {
    std::vector<std::string> slow;
    for (int i = 0; i < 80; ++i)
        slow.push_back(Server::text_chunk("word" + std::to_string(i) + " "));
    slow.push_back("[DONE]");
    server_.reply_with(Server::events(slow, 150ms));
    json agent2 = agent_node("agent-2", "Agent 2", 620, 120, "ocal:typo");
    agent2["data"]["agentConfig"]["tools"] = json::array({"read_file"});
    keep_canvas(canvas(json::array({trigger_node(),
                                    agent_node("agent-1", "Agent 1", 300, 120, "local:m"), agent2}),
                       json::array({wire("edge-1", "trigger-1", "agent-1"),
                                    wire("edge-2", "agent-1", "agent-2")})));
    auto d = launch();

    // The typo on the node and in "Before it can run"; no "then run again" before any run.
    const std::string note =
        "\"ocal\" is not one of your providers (yours are \"local\"): the part before the colon "
        "names the provider.";
    d->wait_for("the typo on its node", "return !!document.querySelector(" +
                                            quoted(node("agent-2") + " .node-problem") + ")");
    EXPECT_NE(d->js("return document.querySelector(" + quoted(node("agent-2") + " .node-problem") +
                    ")?.title ?? ''")
                  .get<std::string>()
                  .find(note),
              std::string::npos);
    select_nothing(*d);
    const json list =
        d->js("return [...document.querySelectorAll('.problems li')].map(l => l.textContent)");
    EXPECT_TRUE(std::find(list.begin(), list.end(), json("Agent 2: " + note)) != list.end())
        << list;
    EXPECT_EQ(list.dump().find("then run again"), std::string::npos) << list;
    EXPECT_NE(list.dump().find("open the project the tools should run in"), std::string::npos)
        << list;
    set_theme(*d, "light");
    d->screenshot(artifacts_ / "steady-typo-marked-1200x700-light.png");

    // The typo corrected and a project given, a run is stopped while Agent 1 streams: the stop
    // shows neutral, its status on one line.
    d->click(node("agent-2"));
    d->click("[data-testid=\"field-model\"]");
    d->chord(kCtrl, "a");
    d->type("local:m");
    d->type(kTab);
    d->click("[data-testid=\"run-project\"]");
    d->type(root_.string());
    d->click("[data-testid=\"run-button\"]");
    d->wait_for("the run streaming",
                "return document.querySelector('[data-testid=\"stream-text\"]')?.textContent"
                ".includes('word2')",
                60s);
    d->click("[data-testid=\"stop-button\"]");
    d->wait_for("the stopped run",
                "const e = document.querySelector('[data-testid=\"run-phase\"]');"
                " return e && e.textContent.includes('Stopped') && "
                "!document.querySelector('[data-testid=\"run-button\"]').disabled",
                60s);
    const json shown = d->js(R"JS(
      const out = document.querySelector('[data-testid="run-output"]');
      const phase = document.querySelector('[data-testid="run-phase"]');
      const line = parseFloat(getComputedStyle(phase).lineHeight) || 18;
      return { red: [...out.querySelectorAll('.error-text, .final-Failed, [role="alert"]')].map(e => e.textContent),
               lines: Math.round(phase.getBoundingClientRect().height / line),
               cut: document.querySelector('.run-summary').scrollWidth > document.querySelector('.run-summary').clientWidth + 1 };)JS");
    EXPECT_EQ(shown["red"], json::array()) << shown;
    EXPECT_EQ(shown["lines"], 1) << shown;
    EXPECT_EQ(shown["cut"], false) << shown;
    d->screenshot(artifacts_ / "steady-stopped-1200x700-light.png");

    // At 800 px: an agent placed from the palette leaves every node in view, right of Agent 1.
    resize(*d, 800, 560);
    set_theme(*d, "dark");
    d->js("document.querySelector('main.canvas').focus()");
    d->type("f");
    view_still(*d);
    d->click("[data-testid=\"palette-LLM Agent\"]");
    d->wait_for("the placed agent",
                "return !!document.querySelector(" + quoted(node("agent-3")) + ")");
    still(*d, node("agent-3"));
    view_still(*d);
    EXPECT_EQ(d->js(kestrova::testing::kNodesOutOfView), json::array());
    const json placed =
        d->js("const a = document.querySelector(" + quoted(node("agent-2")) +
              ").getBoundingClientRect(), b = document.querySelector(" + quoted(node("agent-3")) +
              ").getBoundingClientRect(); return b.left >= a.left + a.width / 2 - 1;");
    EXPECT_EQ(placed, true) << "the new agent lies left of the last one";
    d->screenshot(artifacts_ / "steady-placed-800x560-dark.png");
    d->quit();
}

// A reply that streams slowly: `words` words, one every `every`.
kestrova::testing::ScriptedResponse slow_reply(int words, std::chrono::milliseconds every) {
    std::vector<std::string> chunks;
    for (int i = 0; i < words; ++i)
        chunks.push_back(Server::text_chunk("word" + std::to_string(i) + " "));
    chunks.push_back("[DONE]");
    return Server::events(chunks, every);
}

// Records, every frame until `window.__boxesDone` is set, the boxes of the run bar's buttons, the
// status texts and the notices shown, and every command the page sends to the desktop.
const char* const kWatchRunBar = R"JS(
  const seen = { boxes: {}, statuses: [], notices: [], commands: [] };
  window.__runBar = seen;
  const core = window.__KESTROVA_SHELL__.core;
  const invoke = core.invoke.bind(core);
  core.invoke = (cmd, ...rest) => { seen.commands.push(cmd); return invoke(cmd, ...rest); };
  const look = () => {
    for (const id of ['run-button', 'stop-button', 'new-conversation']) {
      const b = document.querySelector('[data-testid="' + id + '"]').getBoundingClientRect();
      const k = [b.left, b.top, b.width, b.height].map((v) => Math.round(v * 10) / 10).join(',');
      (seen.boxes[id] ??= []).includes(k) || seen.boxes[id].push(k);
    }
    const status = document.querySelector('[data-testid="run-summary"]')?.textContent ?? '';
    if (seen.statuses.at(-1) !== status) seen.statuses.push(status);
    const notice = document.querySelector('.toast')?.textContent ?? '';
    if (notice && seen.notices.at(-1) !== notice) seen.notices.push(notice);
    if (!window.__boxesDone) requestAnimationFrame(look);
  };
  look();
  return true;)JS";

// The two windows a user meets: the usual size in the light theme, the smallest in the dark.
const std::vector<std::tuple<int, int, std::string>> kBothSizes = {{1200, 700, "light"},
                                                                   {800, 560, "dark"}};

// The run bar's buttons keep their boxes across a run's status texts (starting, running for
// milliseconds then seconds, stopping, stopped), at both sizes; Stop clicked twice 0.35 s apart
// stops the run and nothing else: the conversation the next run would continue is kept.
TEST_F(Steady, RunBarButtonsKeepTheirBoxesAndADoubleClickOnStopOnlyStops) {
    server_.reply_with({slow_reply(200, 120ms), slow_reply(200, 120ms)});
    json agent = agent_node("agent-1", "Agent 1", 300, 120, "local:m");
    agent["data"]["agentConfig"]["conversationMemory"] = true;
    keep_canvas(canvas(json::array({trigger_node(), agent}),
                       json::array({wire("edge-1", "trigger-1", "agent-1")})));
    auto d = launch();
    for (const auto& [width, height, theme] : kBothSizes) {
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        SCOPED_TRACE(size);
        resize(*d, width, height);
        set_theme(*d, theme);
        d->js("window.__boxesDone = false;");
        d->js(kWatchRunBar);
        d->click("[data-testid=\"run-button\"]");
        // Running for milliseconds, then for seconds.
        d->wait_for("the run streaming",
                    "return document.querySelector('[data-testid=\"stream-text\"]')?.textContent"
                    ".includes('word1')",
                    60s);
        d->wait_for("a status in seconds",
                    "return /Running · [2-9]\\.[0-9] s/.test(document.querySelector("
                    "'[data-testid=\"run-summary\"]').textContent)",
                    60s);
        d->screenshot(artifacts_ / ("steady-runbar-running-" + size + "-" + theme + ".png"));
        // Two clicks on Stop, 0.35 s apart, where Stop was when the first was aimed.
        const Driver::Point stop = d->centre("[data-testid=\"stop-button\"]");
        d->pointer(json::array(
            {{{"type", "pointerMove"}, {"duration", 0}, {"x", stop.first}, {"y", stop.second}},
             {{"type", "pointerDown"}, {"button", 0}},
             {{"type", "pointerUp"}, {"button", 0}},
             {{"type", "pause"}, {"duration", 350}},
             {{"type", "pointerDown"}, {"button", 0}},
             {{"type", "pointerUp"}, {"button", 0}}}));
        d->wait_for("the stopped run",
                    "const e = document.querySelector('[data-testid=\"run-phase\"]');"
                    " return e && e.textContent.includes('Stopped') && "
                    "!document.querySelector('[data-testid=\"run-button\"]').disabled",
                    60s);
        // A while longer: a late answer to a stray click would show by then.
        d->js("return new Promise((done) => setTimeout(() => done(true), 1500))");
        d->screenshot(artifacts_ / ("steady-runbar-stopped-" + size + "-" + theme + ".png"));
        const json seen = d->js("window.__boxesDone = true; return window.__runBar;");
        EXPECT_GE(seen["statuses"].size(), 4u) << seen["statuses"];
        for (const char* id : {"run-button", "stop-button", "new-conversation"})
            EXPECT_EQ(seen["boxes"][id].size(), 1u)
                << id << " moved or changed size: " << seen["boxes"][id] << " across "
                << seen["statuses"];
        const json commands = seen["commands"];
        EXPECT_EQ(std::count(commands.begin(), commands.end(), json("composer_new_conversation")),
                  0)
            << commands;
        EXPECT_EQ(std::count(commands.begin(), commands.end(), json("composer_stop_flow_run")), 1)
            << commands;
        for (const auto& n : seen["notices"])
            EXPECT_EQ(n.get<std::string>().find("new conversation"), std::string::npos) << n;
    }
    d->quit();
}

// At 800x560 a remark that wraps onto four lines under Model: correcting the typo and clicking
// read_file at once ticks read_file alone, not the box that slid under the pointer.
TEST_F(Steady, CorrectingATypoAt800MovesNothingUnderThePointer) {
    keep_canvas(canvas(json::array({trigger_node(), agent_node("agent-1", "Agent 1", 300, 120)}),
                       json::array({wire("edge-1", "trigger-1", "agent-1")})));
    auto d = launch();
    resize(*d, 800, 560);
    set_theme(*d, "dark");
    d->click("[data-testid=\"run-fold\"]");
    still(*d, node("agent-1"));
    d->click(node("agent-1"));
    d->wait_for("the agent's inspector",
                "return !!document.querySelector('[data-testid=\"field-model\"]')");
    const std::string field = "[data-testid=\"field-model\"]";
    const std::string read_file =
        "[...document.querySelectorAll('.tool-choice')].find(l => l.querySelector('span')"
        ".textContent === 'read_file').querySelector('input')";
    d->click(field);
    d->type("ocal:m");
    d->wait_for("the typo's remark",
                "return !!document.querySelector('[data-testid=\"field-model-note\"]')");
    const double lines =
        d->js(
             "const n = document.querySelector('[data-testid=\"field-model-note\"]');"
             " return n.getBoundingClientRect().height / parseFloat(getComputedStyle(n)"
             ".lineHeight);")
            .get<double>();
    ASSERT_GT(lines, 3.5) << "the remark does not wrap onto four lines at 800 px";
    // read_file in view at the inspector's foot, the field still in view above it (a key typed
    // into a field out of view would bring it back), aimed at while the field has the focus.
    d->js("const b = " + std::string(read_file) +
          "; b.scrollIntoView({block: 'end'}); return true;");
    d->js(
        "return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => "
        "done(true))))");
    ASSERT_EQ(d->js("return document.activeElement?.dataset.testid ?? null"), "field-model");
    ASSERT_EQ(d->js("const f = document.querySelector('[data-testid=\"field-model\"]')"
                    ".getBoundingClientRect(), i = document.querySelector('.inspector')"
                    ".getBoundingClientRect(); return f.top >= i.top && f.bottom <= i.bottom;"),
              true)
        << "the model field is out of the inspector's view";
    const json box = d->js("const b = " + std::string(read_file) +
                           ".getBoundingClientRect(); return [b.left + b.width / 2, b.top + "
                           "b.height / 2];");
    const Driver::Point at{static_cast<int>(box[0].get<double>()),
                           static_cast<int>(box[1].get<double>())};
    d->chord(kCtrl, "a");
    type_then_press(*d, "local:m", at, 0ms);
    d->wait_for("the model handed over",
                "return document.querySelector(" + quoted(node("agent-1")) +
                    ").textContent.includes('local:m')",
                20s);
    EXPECT_EQ(ticked(*d), json::array({"read_file"}));
    d->screenshot(artifacts_ / "steady-typo-corrected-800x560-dark.png");
    d->quit();
}

// Samples the page every 20 ms from as early as the test can look until the composer is usable:
// whether Run, Save, the palette or the fit button could be used before the saved flow was on the
// canvas, and whether the page had a background of its own when first seen.
const char* const kLiveTooEarly = R"JS(
  return new Promise((done) => {
    const flowShown = () => !!document.querySelector('.react-flow__node') &&
      !document.querySelector('main.canvas.view-pending');
    const early = !flowShown();
    const bg = getComputedStyle(document.documentElement).backgroundColor;
    const live = new Set();
    let after = 0;
    const look = () => {
      if (!flowShown()) {
        const usable = (sel) => [...document.querySelectorAll(sel)].some((e) => !e.disabled &&
          getComputedStyle(e).pointerEvents !== 'none' && e.getBoundingClientRect().width > 0 &&
          !e.closest('.inert'));
        if (usable('[data-testid="run-button"]')) live.add('run');
        if (usable('[data-testid="flow-save"]')) live.add('save');
        if (usable('.palette-item')) live.add('palette');
        if (usable('.react-flow__controls button')) live.add('zoom');
      }
      if (document.documentElement.dataset.interactive === 'true') after++;
      if (after > 5) { clearInterval(t); done({ early, bg, live: [...live] }); }
    };
    const t = setInterval(look, 20);
    look();
  });)JS";

// Starts with a saved flow on a busy machine: Run, Save, the palette and the zoom buttons are
// never usable before the flow is on the canvas, and the page paints its own background at once.
TEST_F(Steady, NothingIsLiveBeforeTheFlowIsOnTheCanvas) {
    starts_with_a_saved_flow(6, 16, [&](Driver& d, int) {
        const json seen = d.js(kLiveTooEarly);
        EXPECT_EQ(seen["live"], json::array()) << seen;
        const std::string bg = seen["bg"].get<std::string>();
        EXPECT_TRUE(bg == "rgb(20, 24, 31)" || bg == "rgb(246, 247, 249)") << bg;
        return seen["early"] == true;
    });
}

// A node placed far away, the view taken elsewhere, an agent placed from the palette with a
// click, then F at once: every node is in view, however far apart they lie.
TEST_F(Steady, TheFitKeyRightAfterAPaletteClickShowsEveryNode) {
    keep_canvas(
        canvas(json::array({trigger_node(), agent_node("agent-1", "Agent 1", 300, 120, "local:m"),
                            agent_node("agent-2", "Agent 2", 24000, 9000, "local:m")}),
               json::array({wire("edge-1", "trigger-1", "agent-1")})));
    auto d = launch();
    for (const auto& [width, height, theme] : kBothSizes) {
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        SCOPED_TRACE(size);
        resize(*d, width, height);
        set_theme(*d, theme);
        // The view zoomed in on the first nodes, as a user works on them.
        for (int i = 0; i < 6; ++i) {
            const Driver::Point pane = d->centre(".react-flow__pane");
            d->call("POST", "actions",
                    {{"actions",
                      json::array({json{{"type", "wheel"},
                                        {"id", "wheel"},
                                        {"actions", json::array({json{{"type", "scroll"},
                                                                      {"x", pane.first},
                                                                      {"y", pane.second},
                                                                      {"deltaX", 0},
                                                                      {"deltaY", -240}}})}}})}});
        }
        view_still(*d);
        ASSERT_NE(d->js(kestrova::testing::kNodesOutOfView), json::array());
        const std::size_t before =
            d->js("return document.querySelectorAll('.react-flow__node').length")
                .get<std::size_t>();
        d->click("[data-testid=\"palette-LLM Agent\"]");
        d->type("f");
        d->wait_for("the placed agent",
                    "return document.querySelectorAll('.react-flow__node').length === " +
                        std::to_string(before + 1));
        view_still(*d);
        EXPECT_EQ(d->js(kestrova::testing::kNodesOutOfView), json::array());
        d->screenshot(artifacts_ / ("steady-fit-after-palette-" + size + "-" + theme + ".png"));
    }
    d->quit();
}

// The page's tip shown for `owner` once the real pointer rests on it: its box and whether clicks
// pass through it; null when no tip of the page shows.
const char* const kTipShown = R"JS(
  const t = document.querySelector('[data-testid="page-tip"]');
  if (!t || t.hidden) return null;
  const b = t.getBoundingClientRect();
  return { text: t.textContent, box: [b.left, b.top, b.right, b.bottom],
           through: getComputedStyle(t).pointerEvents === 'none' };)JS";

// What the page counts as a control a tip must not cover: whatever takes a click.
const char* const kControls =
    "button, input, select, textarea, summary, a[href], label, [role=\"button\"], "
    "[role=\"tab\"], [role=\"separator\"], .react-flow__node, .react-flow__minimap, "
    ".react-flow__controls";

// Whether the boxes [left, top, right, bottom] of a tip and of an element overlap.
bool overlaps(const json& tip, const json& other) {
    return tip[0].get<double>() < other[2].get<double>() &&
           other[0].get<double>() < tip[2].get<double>() &&
           tip[1].get<double>() < other[3].get<double>() &&
           other[1].get<double>() < tip[3].get<double>();
}

json box_of(Driver& d, const std::string& expression) {
    return d.js("const b = (" + expression +
                ").getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom];");
}

// With the real pointer resting on a control, its tip shows beside it, over none of the controls
// next to it, and lets clicks through; it goes when the control is used or disabled: Stop during a
// run (New conversation and Run beside it), the minimap (New conversation below it), Twirl (the
// next row of filters) and the rail's Image editor button (Open a picture… beside it).
TEST_F(Steady, TipsTakeNoClickAndCoverNoControlBesideTheirOwn) {
    server_.reply_with(slow_reply(200, 120ms));
    keep_canvas(
        canvas(json::array({trigger_node(), agent_node("agent-1", "Agent 1", 300, 120, "local:m")}),
               json::array({wire("edge-1", "trigger-1", "agent-1")})));
    auto d = launch();
    ASSERT_TRUE(pid_.has_value());
    set_theme(*d, "light");
    const auto rest_on = [&](const std::string& expression) {
        const json c = d->js("const b = (" + expression +
                             ").getBoundingClientRect(); return [Math.round(b.left + b.width / "
                             "2), Math.round(b.top + b.height / 2)];");
        kestrova::testing::move_in_window(*pid_, {c[0].get<int>() + 3, c[1].get<int>() + 2});
        return d->wait_for("the tip of " + expression, kTipShown, 10s);
    };
    const auto click_at = [&](const std::string& expression) {
        const json c = d->js("const b = (" + expression +
                             ").getBoundingClientRect(); return [Math.round(b.left + b.width / "
                             "2), Math.round(b.top + b.height / 2)];");
        ASSERT_TRUE(
            kestrova::testing::click_in_window(*pid_, {c[0].get<int>(), c[1].get<int>()}, 0ms));
    };
    // A palette item with items above and below it in its group: its tip covers neither them
    // nor any other control (a node, the canvas's buttons, the inspector's fields).
    const auto palette_tip_covers_nothing = [&](const std::string& picture) {
        const std::string item =
            "[...document.querySelectorAll('.palette-group')].find((g) => "
            "g.getBoundingClientRect().height > 0 && g.querySelectorAll('.palette-item').length "
            ">= 3).querySelectorAll('.palette-item')[1]";
        d->js("(" + item + ").scrollIntoView({block: 'center'}); return true;");
        const json tip = rest_on(item);
        EXPECT_EQ(tip["through"], true);
        EXPECT_FALSE(overlaps(tip["box"], box_of(*d, "(" + item + ").previousElementSibling")))
            << tip;
        EXPECT_FALSE(overlaps(tip["box"], box_of(*d, "(" + item + ").nextElementSibling"))) << tip;
        const json covered = d->js(
            "const t = arguments[0]; const owner = " + item +
                "; return [...document.querySelectorAll('" + kControls +
                "')].filter((e) => e !== owner && !e.contains(owner)).map((e) => [e, "
                "e.getBoundingClientRect()]).filter(([, b]) => b.width > 0 && b.height > 0 && "
                "b.left < t[2] && t[0] < b.right && b.top < t[3] && t[1] < b.bottom).map(([e]) "
                "=> e.outerHTML.slice(0, 80));",
            json::array({tip["box"]}));
        EXPECT_EQ(covered, json::array()) << tip;
        d->screenshot(artifacts_ / picture);
        kestrova::testing::move_in_window(*pid_, {0, 0});
    };
    palette_tip_covers_nothing("steady-tip-palette-1200x700-light.png");

    const std::string stop = "document.querySelector('[data-testid=\"stop-button\"]')";
    const std::string next = "document.querySelector('[data-testid=\"new-conversation\"]')";
    const std::string run = "document.querySelector('[data-testid=\"run-button\"]')";

    // Stop, while a run streams.
    d->click("[data-testid=\"run-button\"]");
    d->wait_for("the run streaming",
                "return document.querySelector('[data-testid=\"stream-text\"]')?.textContent"
                ".includes('word1')",
                60s);
    json tip = rest_on(stop);
    EXPECT_EQ(tip["text"], "Stop (Escape)");
    EXPECT_EQ(tip["through"], true);
    EXPECT_FALSE(overlaps(tip["box"], box_of(*d, next))) << tip;
    EXPECT_FALSE(overlaps(tip["box"], box_of(*d, run))) << tip;
    d->screenshot(artifacts_ / "steady-tip-stop-1200x700-light.png");
    click_at(stop);
    d->wait_for("the stopped run",
                "return !document.querySelector('[data-testid=\"run-button\"]').disabled", 60s);
    // The pointer still rests on the disabled Stop: no tip comes back.
    d->js("return new Promise((done) => setTimeout(() => done(true), 1200))");
    EXPECT_EQ(d->js(kTipShown), nullptr);

    // The minimap: no tip over New conversation, and a click there is New conversation's.
    kestrova::testing::move_in_window(*pid_, {0, 0});
    const std::string minimap = "document.querySelector('.react-flow__minimap')";
    const json m = d->js("const b = (" + minimap +
                         ").getBoundingClientRect(); return [Math.round(b.left + b.width / 2), "
                         "Math.round(b.bottom - 6)];");
    kestrova::testing::move_in_window(*pid_, {m[0].get<int>(), m[1].get<int>()});
    d->js("return new Promise((done) => setTimeout(() => done(true), 1500))");
    tip = d->js(kTipShown);
    if (!tip.is_null()) {
        EXPECT_FALSE(overlaps(tip["box"], box_of(*d, next))) << tip;
    }
    click_at(next);
    d->wait_for("the new conversation's notice",
                "return document.querySelector('.toast')?.textContent === 'The next run starts a "
                "new conversation.'",
                20s);

    // Twirl, and a quick click on the filter below it.
    d->click("[data-testid=\"rail-image\"]");
    d->wait_for("the image editor",
                "return !!document.querySelector('[data-testid=\"image-editor\"]:not([hidden])')");
    const std::string twirl =
        "document.querySelector('[data-testid=\"ie-filter-twirl\"]').closest('label')";
    const std::string below = R"JS((() => {
      const t = document.querySelector('[data-testid="ie-filter-twirl"]').closest('label').getBoundingClientRect();
      return [...document.querySelectorAll('.ie-filter')].map((l) => [l, l.getBoundingClientRect()])
        .filter(([, b]) => b.top >= t.bottom - 1 && b.left < t.right && b.right > t.left)
        .sort((a, b) => a[1].top - b[1].top)[0][0];
    })())JS";
    d->js("(" + twirl + ").scrollIntoView({block: 'center'}); return true;");
    tip = rest_on(twirl);
    EXPECT_EQ(tip["through"], true);
    EXPECT_FALSE(overlaps(tip["box"], box_of(*d, below))) << tip;
    d->screenshot(artifacts_ / "steady-tip-twirl-1200x700-light.png");
    click_at(below);
    d->wait_for("the filter below Twirl chosen by the click",
                "return (" + below + ").querySelector('input').checked", 10s);

    // The rail's Image editor button, its panel open: its name beside it, over no button.
    tip = rest_on("document.querySelector('[data-testid=\"rail-image\"]')");
    EXPECT_EQ(tip["text"], "Image editor");
    EXPECT_FALSE(
        overlaps(tip["box"], box_of(*d, "document.querySelector('[data-testid=\"ie-open\"]')")))
        << tip;
    d->screenshot(artifacts_ / "steady-tip-rail-1200x700-light.png");

    // The same at 800x560, dark: Stop's tip while a run streams.
    kestrova::testing::move_in_window(*pid_, {0, 0});
    d->click("[data-testid=\"rail-image\"]");
    resize(*d, 800, 560);
    set_theme(*d, "dark");
    server_.reply_with(slow_reply(200, 120ms));
    d->click("[data-testid=\"run-button\"]");
    d->wait_for("the second run streaming",
                "return document.querySelector('[data-testid=\"stream-text\"]')?.textContent"
                ".includes('word1')",
                60s);
    tip = rest_on(stop);
    EXPECT_FALSE(overlaps(tip["box"], box_of(*d, next))) << tip;
    EXPECT_FALSE(overlaps(tip["box"], box_of(*d, run))) << tip;
    d->screenshot(artifacts_ / "steady-tip-stop-800x560-dark.png");
    click_at(stop);
    d->wait_for("the second stop",
                "return !document.querySelector('[data-testid=\"run-button\"]').disabled", 60s);
    palette_tip_covers_nothing("steady-tip-palette-800x560-dark.png");
    d->quit();
}

}  // namespace
