// The composer in the real window under a virtual display, as a person uses it in a hurry: a
// model typed and at once run or saved (by shortcut or button) is the model the server is asked
// for and the one in the file on disk; every start under load shows the restored flow fitted from
// its first drawn frame with every wire; a node placed from the palette lands in view, clear of
// the others; notices step aside and go, the rail's tips take no click; the inspector flags a
// provider kind the user does not have; small things of the look. Screenshots at 1200x700 (light)
// and 800x560 (dark) are left in the build folder.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/canvas_view.h"
#include "testing/composer_window.h"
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
using kestrova::testing::composer::asked_models;
using kestrova::testing::composer::key_steps;
using kestrova::testing::composer::node;
using kestrova::testing::composer::quoted;
using kestrova::testing::composer::resize;
using kestrova::testing::composer::set_theme;
using kestrova::testing::composer::still;

const char* const kCtrl = "\xee\x80\x89";   // U+E009
const char* const kEnter = "\xee\x80\x87";  // U+E007

json read_json(const fs::path& path) {
    std::ifstream in(path);
    return json::parse(in, nullptr, false);
}

// A flow document as the program keeps it between runs, saved as `flow_id` (or never saved).
json canvas(const json& nodes, const json& edges, const json& flow_id = nullptr) {
    return {{"id", flow_id.is_string() ? flow_id.get<std::string>() : "commit"},
            {"name", "Commit flow"},
            {"description", ""},
            {"version", "1.0"},
            {"nodes", nodes},
            {"edges", edges},
            {"editor", {{"flowId", flow_id}, {"dirty", false}}}};
}

// The model the agent `id` has in a flow document.
json model_of(const json& doc, const std::string& id) {
    if (!doc.is_object() || !doc.contains("nodes")) return nullptr;
    for (const auto& n : doc["nodes"])
        if (n.value("id", "") == id) return n["data"]["agentConfig"]["model"];
    return nullptr;
}

// `text` typed and then Ctrl+`key`, in one go: no pause between the last letter and the chord.
void type_then_chord(Driver& d, const std::string& text, const std::string& key) {
    json steps = key_steps(text);
    for (const auto& s :
         {json{{"type", "keyDown"}, {"value", kCtrl}}, json{{"type", "keyDown"}, {"value", key}},
          json{{"type", "keyUp"}, {"value", key}}, json{{"type", "keyUp"}, {"value", kCtrl}}})
        steps.push_back(s);
    d.keys(steps);
}

// `text` typed and then a click at `at`, in one action sequence: the pointer waits out the keys
// tick by tick and clicks at the next one.
void type_then_click(Driver& d, const std::string& text, Driver::Point at) {
    const json keys = key_steps(text);
    json pointer = json::array();
    for (std::size_t i = 0; i < keys.size(); ++i) pointer.push_back({{"type", "pause"}});
    pointer.push_back(
        {{"type", "pointerMove"}, {"duration", 0}, {"x", at.first}, {"y", at.second}});
    pointer.push_back({{"type", "pointerDown"}, {"button", 0}});
    pointer.push_back({{"type", "pointerUp"}, {"button", 0}});
    d.call("POST", "actions",
           {{"actions", json::array({json{{"type", "key"}, {"id", "keyboard"}, {"actions", keys}},
                                     json{{"type", "pointer"},
                                          {"id", "mouse"},
                                          {"parameters", {{"pointerType", "mouse"}}},
                                          {"actions", pointer}}})}});
    d.call("DELETE", "actions");
}

// Busy threads on every core for as long as this lives: the program then starts as on a machine
// that is busy with other work.
class CpuLoad {
  public:
    CpuLoad() {
        const unsigned n = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            threads_.emplace_back([this] {
                volatile unsigned long x = 0;
                const auto end = std::chrono::steady_clock::now() + 5min;
                while (!stop_.load(std::memory_order_relaxed) &&
                       std::chrono::steady_clock::now() < end)
                    for (int k = 0; k < 100000; ++k) x = x + k;
            });
        }
    }
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;
    ~CpuLoad() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

class Commit : public kestrova::testing::composer::ComposerWindowTest {
  protected:
    Commit() : ComposerWindowTest("kestrova-commit-e2e-", KESTROVA_DESKTOP_BINARY) {}
};

// What is typed in the Model field and at once (no pause, the field not left) run or saved is
// what the server is asked for and what the file on disk holds: Ctrl+Enter, Ctrl+S, the Run
// button and the Save button.
TEST_F(Commit, AModelTypedAndAtOnceRunOrSavedIsTheOneUsed) {
    server_.reply_with(Server::events(Server::text_stream({"Done."})));
    const json nodes = json::array(
        {trigger_node(), agent_node("agent-1", "Agent 1", 300, 120, "local:old-model")});
    const json edges = json::array({wire("edge-1", "trigger-1", "agent-1")});
    keep_canvas(canvas(nodes, edges, "commit-flow"));
    write_file(flows() / "commit-flow.json", canvas(nodes, edges, "commit-flow").dump(2));
    auto d = launch();
    d->click(node("agent-1"));
    const std::string field = "[data-testid=\"field-model\"]";
    d->click(field);
    const fs::path saved = flows() / "commit-flow.json";
    const auto asked = [&](std::size_t n) {
        for (int i = 0; i < 300 && asked_models(server_).size() < n; ++i)
            std::this_thread::sleep_for(50ms);
        return asked_models(server_);
    };
    const auto run_ended = [&] {
        d->wait_for("the run's end",
                    "return !!document.querySelector('[data-testid=\"run-result\"]') &&"
                    " !document.querySelector('[data-testid=\"run-button\"]').disabled",
                    30s);
    };
    const auto saved_model = [&](const std::string& want) {
        json got;
        for (int i = 0; i < 100; ++i) {
            got = model_of(read_json(saved), "agent-1");
            if (got == want) break;
            std::this_thread::sleep_for(50ms);
        }
        return got;
    };

    // Ctrl+Enter right after the last letter.
    d->chord(kCtrl, "a");
    type_then_chord(*d, "local:slow-model", kEnter);
    EXPECT_EQ(asked(1), std::vector<std::string>({"slow-model"}));
    run_ended();
    const json header =
        d->js("return document.querySelector('[data-testid=\"agent-card\"] header').textContent");
    EXPECT_NE(header.get<std::string>().find("slow-model"), std::string::npos) << header;
    // The focus stayed in the field: handing the text over did not take it away.
    EXPECT_EQ(d->js("return document.activeElement?.dataset.testid ?? null"), "field-model");

    // Ctrl+S right after the last letter: the file holds the new model when the notice says so.
    d->chord(kCtrl, "a");
    type_then_chord(*d, "local:saved-model", "s");
    d->wait_for(
        "the save's notice",
        "return document.querySelector('.toast')?.textContent === 'Saved as \"commit-flow\".'");
    EXPECT_EQ(model_of(read_json(saved), "agent-1"), "local:saved-model");

    // The Run button clicked right after the last letter.
    d->click(field);
    d->chord(kCtrl, "a");
    type_then_click(*d, "local:button-model", d->centre("[data-testid=\"run-button\"]"));
    EXPECT_EQ(asked(2), std::vector<std::string>({"slow-model", "button-model"}));
    run_ended();

    // The Save button clicked right after the last letter.
    d->click(field);
    d->chord(kCtrl, "a");
    type_then_click(*d, "local:save-button-model", d->centre("[data-testid=\"flow-save\"]"));
    EXPECT_EQ(saved_model("local:save-button-model"), "local:save-button-model");
    set_theme(*d, "light");
    d->screenshot(artifacts_ / "commit-1200x700-light.png");
    resize(*d, 800, 560);
    set_theme(*d, "dark");
    d->screenshot(artifacts_ / "commit-800x560-dark.png");
    d->quit();
}

// Watches every frame from the start until the composer is usable and a few frames more; answers
// the frames in which nodes were drawn outside the canvas's box, and how many frames drew nodes.
const char* const kFirstFrames = R"JS(
  return new Promise((done) => {
    const bad = [];
    let drawn = 0;
    let after = 0;
    const look = () => {
      const pane = document.querySelector('.react-flow');
      if (pane) {
        const box = pane.getBoundingClientRect();
        const shown = [...document.querySelectorAll('.react-flow__node')].filter((n) => getComputedStyle(n).visibility !== 'hidden');
        if (shown.length) {
          drawn++;
          const out = shown.filter((n) => {
            const b = n.getBoundingClientRect();
            return b.left < box.left - 1 || b.top < box.top - 1 || b.right > box.right + 1 || b.bottom > box.bottom + 1;
          });
          if (out.length) bad.push(out.map((n) => n.dataset.id).join(','));
        }
      }
      if (document.documentElement.dataset.interactive === 'true') after++;
      if (after > 10) done({ bad, drawn });
      else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });)JS";

// Starts on a busy machine: the restored flow is fitted from the first frame that draws it (no
// frame shows it unfitted before a jump), every node lies inside the canvas's box and every wire
// of the document is drawn.
TEST_F(Commit, EveryStartUnderLoadShowsTheFlowFittedWithEveryWire) {
    const json nodes =
        json::array({trigger_node(), agent_node("agent-1", "Agent 1", 300, 100, nullptr),
                     agent_node("agent-2", "Agent 2", 900, 260, nullptr)});
    const json edges =
        json::array({wire("edge-1", "trigger-1", "agent-1"), wire("edge-2", "agent-1", "agent-2")});
    keep_canvas(canvas(nodes, edges));
    const json want = json::array({"agent-1>agent-2", "trigger-1>agent-1"});
    CpuLoad load;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE("start " + std::to_string(i + 1));
        auto d = std::make_unique<Driver>(port_, std::chrono::seconds{60});
        ASSERT_TRUE(d->start(KESTROVA_DESKTOP_BINARY));
        pid_ = kestrova::testing::find_program(KESTROVA_DESKTOP_BINARY, home_);
        ASSERT_TRUE(pid_.has_value());
        const json frames = d->js(kFirstFrames);
        EXPECT_EQ(frames["bad"], json::array()) << frames;
        EXPECT_GT(frames["drawn"].get<int>(), 0) << frames;
        EXPECT_EQ(d->js(kestrova::testing::kNodesOutOfView), json::array());
        json drawn = d->js(kestrova::testing::kDrawnWires);
        EXPECT_EQ(drawn, want);
        if (i == 0) {
            set_theme(*d, "light");
            d->screenshot(artifacts_ / "start-fitted-1200x700-light.png");
            resize(*d, 800, 560);
            set_theme(*d, "dark");
            d->screenshot(artifacts_ / "start-fitted-800x560-dark.png");
            EXPECT_EQ(d->js(kestrova::testing::kDrawnWires), want) << "at 800x560";
        }
        end(d);
    }

    // Another saved flow opened from the list: its trigger has the id of the one drawn; it too is
    // fitted and wired.
    const json other_nodes =
        json::array({trigger_node(), agent_node("agent-1", "Agent 1", 260, 400, nullptr),
                     agent_node("agent-2", "Agent 2", 620, 40, nullptr)});
    write_file(flows() / "other.json", canvas(other_nodes, edges, "other").dump(2));
    auto d = launch();
    d->click("[data-testid=\"flow-other\"]");
    d->wait_for("the other flow",
                "return document.querySelector('[data-testid=\"title-flow\"]').textContent"
                " === 'Commit flow' && !!document.querySelector('.flow-list li.current')");
    still(*d, node("agent-2"));
    EXPECT_EQ(d->js(kestrova::testing::kNodesOutOfView), json::array());
    EXPECT_EQ(d->js(kestrova::testing::kDrawnWires), want);
    d->quit();
}

// The ids and boxes of the nodes, and whether any two overlap or one lies outside the canvas.
const char* const kPlacement = R"JS(
  const box = document.querySelector('.react-flow').getBoundingClientRect();
  const nodes = [...document.querySelectorAll('.react-flow__node')].map((n) => ({ id: n.dataset.id, b: n.getBoundingClientRect() }));
  const out = nodes.filter(({ b }) => b.left < box.left || b.top < box.top || b.right > box.right || b.bottom > box.bottom).map((n) => n.id);
  const overlaps = [];
  for (let i = 0; i < nodes.length; i++)
    for (let j = i + 1; j < nodes.length; j++) {
      const a = nodes[i].b, c = nodes[j].b;
      if (a.left < c.right && c.left < a.right && a.top < c.bottom && c.top < a.bottom) overlaps.push(nodes[i].id + '/' + nodes[j].id);
    }
  return { ids: nodes.map((n) => n.id).sort(), out, overlaps };)JS";

// A palette item clicked, and one pressed with Enter, each place an agent in the part of the canvas
// that shows, clear of the other nodes; the run then refused for the new agent without a model
// names it and selects it.
TEST_F(Commit, PaletteNodesLandInViewAndTheAgentWithoutAModelIsNamed) {
    // The drawing reaches the canvas's right edge: the spot beside its last node is out of view.
    const json nodes =
        json::array({trigger_node(), agent_node("agent-1", "Agent 1", 420, 160, "local:m")});
    keep_canvas(canvas(nodes, json::array({wire("edge-1", "trigger-1", "agent-1")})));
    auto d = launch();
    d->click("[data-testid=\"palette-LLM Agent\"]");
    d->wait_for("the clicked agent",
                "return !!document.querySelector(" + quoted(node("agent-2")) + ")");
    json placed = d->js(kPlacement);
    EXPECT_EQ(placed["out"], json::array()) << placed;
    EXPECT_EQ(placed["overlaps"], json::array()) << placed;
    d->js("document.querySelector('[data-testid=\"palette-LLM Agent\"]').focus()");
    d->type(kEnter);
    d->wait_for("the agent placed with Enter",
                "return !!document.querySelector(" + quoted(node("agent-3")) + ")");
    placed = d->js(kPlacement);
    EXPECT_EQ(placed["ids"], json::array({"agent-1", "agent-2", "agent-3", "trigger-1"}));
    EXPECT_EQ(placed["out"], json::array()) << placed;
    EXPECT_EQ(placed["overlaps"], json::array()) << placed;
    set_theme(*d, "light");
    d->screenshot(artifacts_ / "palette-placed-1200x700-light.png");

    // Selecting nothing, then a run: refused for Agent 2, which is named and selected.
    d->js(
        "document.querySelector('.react-flow__pane').dispatchEvent(new MouseEvent('click', "
        "{bubbles: true}))");
    d->click("[data-testid=\"run-button\"]");
    const json said = d->wait_for(
        "the refusal",
        "return document.querySelector('[data-testid=\"start-failure\"]')?.textContent");
    EXPECT_NE(said.get<std::string>().find(
                  "Agent 2 has no model: select it and type a model in the inspector."),
              std::string::npos)
        << said;
    d->wait_for(
        "Agent 2 selected",
        "return document.querySelector('[data-testid=\"field-name\"]')?.value === 'Agent 2' "
        "&& document.querySelector(" +
            quoted(node("agent-2")) + ").classList.contains('selected')");
    resize(*d, 800, 560);
    set_theme(*d, "dark");
    d->screenshot(artifacts_ / "no-model-800x560-dark.png");
    d->quit();
}

// Notices show in the title bar, over no node, and go by themselves; the rail's tips take no
// click; the Model field flags an unknown provider kind as it is typed; the project field's
// placeholder is whole at 1024 px; a filter is previewed once chosen; the maximise button names
// what the window is.
TEST_F(Commit, NoticesTipsAndSmallThings) {
    const json nodes =
        json::array({trigger_node(), agent_node("agent-1", "Agent 1", 300, 120, "local:m")});
    keep_canvas(canvas(nodes, json::array({wire("edge-1", "trigger-1", "agent-1")}), "tidy-flow"));
    auto d = launch();

    // A save's notice: in the title bar, over no node, gone after a few seconds.
    d->click(node("agent-1"));
    d->chord(kCtrl, "s");
    d->wait_for(
        "the notice",
        "return document.querySelector('.toast')?.textContent === 'Saved as \"tidy-flow\".'");
    EXPECT_EQ(d->js(R"JS(
      const t = document.querySelector('.toast').getBoundingClientRect();
      const bar = document.querySelector('.titlebar').getBoundingClientRect();
      const over = [...document.querySelectorAll('.react-flow__node')].filter((n) => {
        const b = n.getBoundingClientRect();
        return t.left < b.right && b.left < t.right && t.top < b.bottom && b.top < t.bottom;
      });
      return t.top >= bar.top && t.bottom <= bar.bottom && over.length === 0;)JS"),
              true);
    d->wait_for("the notice gone", "return !document.querySelector('.toast')", 15s);

    // The maximise button: the window was asked to maximise, but with no window manager it kept
    // its size, so the button offers to maximise.
    EXPECT_EQ(d->js("return document.querySelector('[aria-label=\"Maximise\"]').title"),
              "Maximise");

    // The real pointer rests on the recorder's button until its tip shows, then goes at once to
    // the image editor's button below it and clicks: the click opens the editor.
    ASSERT_TRUE(
        kestrova::testing::move_in_window(*pid_, d->centre("[data-testid=\"rail-recorder\"]")));
    std::this_thread::sleep_for(1500ms);
    d->screenshot(artifacts_ / "rail-tip-1200x700.png");
    ASSERT_TRUE(
        kestrova::testing::click_in_window(*pid_, d->centre("[data-testid=\"rail-image\"]"), 0ms));
    d->wait_for("the image editor",
                "return !!document.querySelector('[data-testid=\"image-editor\"]:not([hidden])')",
                10s);

    // A filter shows its preview as soon as it is chosen.
    d->js(R"JS(
      const c = document.createElement('canvas');
      c.width = 640; c.height = 400;
      const g = c.getContext('2d');
      g.fillStyle = '#2a6df4'; g.fillRect(0, 0, 640, 400);
      g.fillStyle = '#f4a62a'; g.fillRect(160, 100, 320, 200);
      return new Promise((done) => c.toBlob(async (b) => {
        await window.__KESTROVA_SHELL__.core.invoke('write_clipboard_image', new Uint8Array(await b.arrayBuffer()));
        done(true);
      }, 'image/png'));)JS");
    d->click("[data-testid=\"ie-paste\"]");
    d->wait_for("the pasted picture",
                "return "
                "document.querySelector('[data-testid=\"ie-meta\"]')?.textContent.startsWith('"
                "clipboard · ')",
                30s);
    d->click("[data-testid=\"ie-filter-lens_blur\"]");
    d->wait_for(
        "the preview",
        "return document.querySelector('[data-testid=\"ie-meta\"]').textContent.includes('· "
        "preview')",
        30s);
    set_theme(*d, "light");
    d->screenshot(artifacts_ / "filter-preview-1200x700-light.png");
    d->click("[data-testid=\"ie-close\"]");
    d->wait_for("the editor gone",
                "return !document.querySelector('[data-testid=\"image-editor\"]')");

    // A provider kind with a typo is flagged as it is typed, before the field hands it over.
    still(*d, node("agent-1"));
    d->click(node("agent-1"));
    d->click("[data-testid=\"field-model\"]");
    d->chord(kCtrl, "a");
    d->type("ocal:qwen2.5-coder");
    const json note = d->js(
        "return document.querySelector('[data-testid=\"field-model-note\"]')?.textContent ?? null");
    EXPECT_EQ(
        note,
        "\"ocal\" is not one of your providers (yours are \"local\"): the part before the colon "
        "names the provider.");
    d->screenshot(artifacts_ / "provider-note-1200x700-light.png");

    // The project field's placeholder is whole at 1024 px.
    resize(*d, 1024, 600);
    EXPECT_EQ(d->js(R"JS(
      const e = document.querySelector('[data-testid="run-project"]');
      const s = getComputedStyle(e);
      const g = document.createElement('canvas').getContext('2d');
      g.font = s.font;
      const room = e.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
      return g.measureText(e.placeholder).width > room && e.placeholder + ' in ' + room + ' px';)JS"),
              false);
    resize(*d, 800, 560);
    set_theme(*d, "dark");
    d->screenshot(artifacts_ / "wires-800x560-dark.png");
    d->quit();
}

}  // namespace
