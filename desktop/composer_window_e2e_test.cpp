// The composer end to end in the real program window, driven through the web engine's WebDriver
// as a person would use it: a two-agent flow with a tool is drawn by mouse and keyboard, run
// against a loopback OpenAI-compatible server on a fixture project, a second run is stopped in the
// middle, and the flow is saved, the page reloaded and the flow opened again. Screenshots of the
// composer, a running flow and a finished run are left in the build folder.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/flows/types/definition.h"
#include "testing/fake_openai_server.h"
#include "testing/webdriver.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Driver = kestrova::testing::WebDriver;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

const char* const kCtrl = "\xee\x80\x89";    // U+E009
const char* const kEnter = "\xee\x80\x87";   // U+E007
const char* const kTab = "\xee\x80\x84";     // U+E004
const char* const kEscape = "\xee\x80\x8c";  // U+E00C
const char* const kShift = "\xee\x80\x88";   // U+E008
const char* const kUp = "\xee\x80\x93";      // U+E013
const char* const kDown = "\xee\x80\x95";    // U+E015

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class ComposerWindow : public kestrova::testing::WindowTest {
  protected:
    ComposerWindow() : WindowTest("kestrova-ui-e2e-") {}

    void SetUp() override {
        make_folders();
        project_ = root_ / "project";
        write_file(project_ / "notes.txt", "The answer is 42.\n");
        ASSERT_TRUE(server_.start());
        write_providers(json::array(
            {json{{"kind", "local"}, {"base_url", server_.base_url()}, {"api_key", "test-key"}}}));
        // The driver starts the program itself; both get the test's HOME.
        start_driver();
    }

    void TearDown() override {
        driver_.stop();
        server_.stop();
        WindowTest::TearDown();
    }

    fs::path project_;
    kestrova::testing::FakeOpenAiServer server_;
};

std::string node(const std::string& id) {
    return ".react-flow__node[data-id=\"" + id + "\"]";
}

// An empty spot of the canvas: its top-left corner.
void click_canvas(Driver& d) {
    json r = d.js(
        "const b = document.querySelector('.react-flow__pane').getBoundingClientRect();"
        " return [Math.round(b.x + 12), Math.round(b.y + 12)];");
    d.click(std::make_pair(r[0].get<int>(), r[1].get<int>()));
}

// Types into an input the way a person does: click it, select what is there, type, leave it.
void fill(Driver& d, const std::string& selector, const std::string& text) {
    d.click(selector);
    d.chord(kCtrl, "a");
    d.type(text);
    d.type(kTab);
}

// The flow both tests use, drawn by mouse and keyboard: a trigger, a planner with read_file and a
// writer, wired in a chain, both on the loopback server's model.
void draw_notes_flow(Driver& d) {
    // Two agents dragged from the palette onto the canvas, right of the trigger.
    const auto trigger = d.centre(node("trigger-1"));
    d.drag(d.centre("[data-testid=\"palette-LLM Agent\"]"),
           {trigger.first + 160, trigger.second - 20});
    d.wait_for("the first agent", "return !!document.querySelector('" +
                                      std::string(".react-flow__node[data-id=\\\"agent-1\\\"]") +
                                      "')");
    d.drag(d.centre("[data-testid=\"palette-LLM Agent\"]"),
           {trigger.first + 160, trigger.second + 130});
    d.wait_for("the second agent", "return !!document.querySelector('" +
                                       std::string(".react-flow__node[data-id=\\\"agent-2\\\"]") +
                                       "')");

    // The read_file tool dropped onto the first agent becomes one of its tools.
    d.click(d.centre(".palette details:nth-of-type(8) summary"));
    d.drag(d.centre("[data-testid=\"palette-read_file\"]"), d.centre(node("agent-1")));
    d.wait_for("the tool on the agent",
               "return document.querySelector('" +
                   std::string(".react-flow__node[data-id=\\\"agent-1\\\"] .chip") +
                   "')?.textContent === 'read_file'");

    // Wires drawn by mouse from handle to handle: trigger to planner to writer.
    d.drag(d.centre(node("trigger-1") + " .react-flow__handle.source"),
           d.centre(node("agent-1") + " .react-flow__handle.target"));
    d.drag(d.centre(node("agent-1") + " .react-flow__handle.source"),
           d.centre(node("agent-2") + " .react-flow__handle.target"));
    d.wait_for("two wires", "return document.querySelectorAll('.react-flow__edge').length === 2");

    // Settings by keyboard in the inspector.
    d.click(node("agent-1"));
    fill(d, "[data-testid=\"field-name\"]", "Planner");
    fill(d, "[data-testid=\"field-model\"]", "local:test-model");
    d.click(node("agent-2"));
    fill(d, "[data-testid=\"field-name\"]", "Writer");
    fill(d, "[data-testid=\"field-model\"]", "local:test-model");
    d.wait_for("the names on the canvas",
               "return [...document.querySelectorAll('.react-flow__node .fnode-name')].map(e => "
               "e.textContent).join(',')"
               " === 'Message,Planner,Writer'");
    click_canvas(d);
    fill(d, "[data-testid=\"flow-name\"]", "Notes flow");
    d.wait_for("no problem left", "return !document.querySelector('.node-problem') || null");
}

// The program started, once its composer shows the palette and the starter flow.
void start_composer(Driver& d) {
    ASSERT_TRUE(d.start(KESTROVA_DESKTOP_BINARY));
    d.wait_for("the composer",
               "return document.documentElement.dataset.ready === 'true' &&"
               " !!document.querySelector('[data-testid=\"palette-LLM Agent\"]')"
               " && !!document.querySelector('" +
                   std::string(".react-flow__node[data-id=\\\"trigger-1\\\"]") + "')");
}

// A long answer of sixty words, streamed slowly enough to be stopped in the middle.
Strings slow_answer() {
    Strings slow;
    for (int i = 0; i < 60; ++i)
        slow.push_back(
            kestrova::testing::FakeOpenAiServer::text_chunk("word" + std::to_string(i) + " "));
    slow.push_back("[DONE]");
    return slow;
}

TEST_F(ComposerWindow, DrawRunStopSaveReopen) {
    server_.reply_with({
        // Run 1: the planner asks for the notes, then answers; the writer finishes.
        kestrova::testing::FakeOpenAiServer::events(
            kestrova::testing::FakeOpenAiServer::tool_call_stream("call_1", "read_file",
                                                                  R"({"path":"notes.txt"})")),
        kestrova::testing::FakeOpenAiServer::events(
            kestrova::testing::FakeOpenAiServer::text_stream({"The notes ", "say ", "42."}, 120, 8),
            60ms),
        kestrova::testing::FakeOpenAiServer::events(
            kestrova::testing::FakeOpenAiServer::text_stream({"Final answer: ", "42"}, 40, 4),
            60ms),
        // Run 2: a long slow answer, stopped in the middle.
        kestrova::testing::FakeOpenAiServer::events(slow_answer(), 150ms),
    });

    Driver d(port_);
    start_composer(d);

    draw_notes_flow(d);
    d.screenshot(artifacts_ / "composer.png");

    // Run 1, started with Ctrl+Enter.
    fill(d, "[data-testid=\"run-input\"]", "What do the notes say?");
    fill(d, "[data-testid=\"run-project\"]", project_.string());
    d.chord(kCtrl, kEnter);
    const json finished =
        d.wait_for("the end of the first run",
                   "const r = document.querySelector('[data-testid=\"run-result\"]'); return r && "
                   "r.textContent",
                   40s);
    ASSERT_TRUE(finished.is_string());
    EXPECT_NE(finished.get<std::string>().find("Completed"), std::string::npos) << finished;
    EXPECT_NE(finished.get<std::string>().find("Final answer: 42"), std::string::npos) << finished;
    const json texts = d.js(
        "return [...document.querySelectorAll('[data-testid=\"stream-text\"]')].map(e => "
        "e.textContent)");
    EXPECT_EQ(texts, json::array({"The notes say 42.", "Final answer: 42"}));
    const json tool =
        d.js("return document.querySelector('[data-testid=\"tool-call\"] summary').textContent");
    EXPECT_NE(tool.get<std::string>().find("read_file"), std::string::npos) << tool;
    EXPECT_NE(tool.get<std::string>().find("notes.txt"), std::string::npos) << tool;
    // The tool's result is the fixture file's text, seen once the call is opened.
    d.click("[data-testid=\"tool-call\"] summary");
    const json result =
        d.js("return document.querySelector('[data-testid=\"tool-call\"]').textContent");
    EXPECT_NE(result.get<std::string>().find("The answer is 42."), std::string::npos) << result;
    EXPECT_EQ(
        d.js(
            "return [...document.querySelectorAll('.node-status')].map(e => e.textContent.trim())"),
        json::array({"\u2713 done", "\u2713 done"}));
    d.screenshot(artifacts_ / "finished.png");
    // The tool ran on the fixture project: the second request carries the file's text back.
    ASSERT_GE(server_.requests().size(), 3u);
    EXPECT_NE(server_.requests()[1].body.find("The answer is 42."), std::string::npos);

    // Run 2, stopped while the planner streams.
    d.click("[data-testid=\"run-button\"]");
    d.wait_for(
        "the second run streaming",
        "return "
        "document.querySelector('[data-testid=\"stream-text\"]')?.textContent.includes('word2')");
    d.screenshot(artifacts_ / "running.png");
    d.click("[data-testid=\"stop-button\"]");
    // However the desktop ends a stopped run (an error or a failed result), it shows as stopped:
    // neutral, with nothing in red.
    const json stopped =
        d.wait_for("the stopped run",
                   "const e = document.querySelector('[data-testid=\"run-stopped\"],"
                   " [data-testid=\"run-result\"]'); return e && e.textContent");
    ASSERT_TRUE(stopped.is_string());
    EXPECT_NE(stopped.get<std::string>().find("Stopped"), std::string::npos) << stopped;
    EXPECT_EQ(d.js("return document.querySelector('[data-testid=\"run-output\"]')"
                   ".querySelectorAll('.error-text, .final-Failed').length"),
              0);
    const json phase =
        d.js("return document.querySelector('[data-testid=\"run-phase\"]').textContent");
    EXPECT_NE(phase.get<std::string>().find("stop asked at"), std::string::npos) << phase;
    const json streamed =
        d.js("return document.querySelector('[data-testid=\"stream-text\"]').textContent");
    EXPECT_EQ(streamed.get<std::string>().find("word59"), std::string::npos)
        << "the run was not stopped";
    // The writer was never asked.
    EXPECT_EQ(server_.requests().size(), 4u);

    // Save with Ctrl+S under an id of our choosing.
    click_canvas(d);
    d.chord(kCtrl, "s");
    fill(d, "[data-testid=\"save-id\"]", "notes-flow");
    d.click("[data-testid=\"save-confirm\"]");
    d.wait_for("the saved flow in the list",
               "return !!document.querySelector('[data-testid=\"flow-notes-flow\"]')");
    const fs::path saved = home_ / ".kestrova" / "flows" / "notes-flow.json";
    ASSERT_TRUE(fs::exists(saved));
    {
        std::ifstream in(saved);
        auto doc = kestrova::agents::FlowDefinition::from_json(json::parse(in));
        ASSERT_TRUE(doc.has_value()) << doc.error();
        EXPECT_EQ(doc->name, "Notes flow");
        std::vector<std::string> roots;
        for (const auto* n : doc->root_nodes()) roots.push_back(n->data.name);
        EXPECT_EQ(roots, (std::vector<std::string>{"Message", "Planner", "Writer"}));
    }

    // Reload the page, start a new flow, then open the saved one again.
    d.call("POST", "refresh");
    d.wait_for("the composer after reload",
               "return document.documentElement.dataset.ready === 'true' &&"
               " !!document.querySelector('[data-testid=\"flow-notes-flow\"]')");
    d.click("[data-testid=\"flow-new\"]");
    d.wait_for("a new flow", "return document.querySelectorAll('.react-flow__node').length === 1");
    d.click("[data-testid=\"flow-notes-flow\"]");
    d.wait_for("the reopened flow",
               "return [...document.querySelectorAll('.react-flow__node .fnode-name')].map(e => "
               "e.textContent).join(',')"
               " === 'Message,Planner,Writer' && "
               "document.querySelectorAll('.react-flow__edge').length === 2");
    EXPECT_EQ(d.js("return document.querySelector('[data-testid=\"title-flow\"]').textContent"),
              "Notes flow");
    EXPECT_EQ(
        d.js("return document.querySelector('" +
             std::string(".react-flow__node[data-id=\\\"agent-1\\\"] .chip") + "').textContent"),
        "read_file");

    // The vitals panel from the rail: the real sampler answers through the window's IPC, the
    // second sample carries the CPU loads, and closing the panel takes it away.
    d.click("[data-testid=\"rail-vitals\"]");
    d.wait_for("machine vitals with CPU loads",
               "const e = document.querySelector('[data-testid=\"vital-CPU-Machine\"]');"
               "return e !== null && /\\d%$/.test(e.textContent)");
    d.screenshot(artifacts_ / "vitals.png");
    d.click("[data-testid=\"rail-vitals\"]");
    d.wait_for("the vitals panel to close", "return document.querySelector('.vitals') === null");

    // At the smallest window size nothing overlaps and every run control is on screen.
    d.call("POST", "window/rect", {{"width", 800}, {"height", 560}});
    d.wait_for("the small window", "return innerWidth === 800 && innerHeight === 560");
    const json overlaps = d.js(R"JS(
      const names = ['.titlebar', '.sidebar', '.canvas', '.inspector', '.runbar', '.run-tabs'];
      const boxes = names.map((n) => [n, document.querySelector(n).getBoundingClientRect()]);
      const out = [];
      for (const [n, b] of boxes) if (b.width < 100 || b.height < 30) out.push(n + ' too small');
      for (let i = 0; i < boxes.length; i++)
        for (let j = i + 1; j < boxes.length; j++) {
          const [a, p] = boxes[i], [c, q] = boxes[j];
          const w = Math.min(p.right, q.right) - Math.max(p.left, q.left);
          const h = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
          if (w > 1 && h > 1) out.push(a + ' overlaps ' + c);
        }
      for (const e of document.querySelectorAll('.runbar button, .runbar input, .titlebar button, .tablist button')) {
        const b = e.getBoundingClientRect();
        if (b.left < 0 || b.top < 0 || b.right > innerWidth || b.bottom > innerHeight) out.push((e.textContent || e.outerHTML.slice(0, 40)) + ' off screen');
      }
      return out;)JS");
    EXPECT_EQ(overlaps, json::array());
    d.screenshot(artifacts_ / "composer-800x560.png");
    d.quit();
}

// Every node of the flow lies inside the canvas and clear of the minimap and the zoom buttons, and
// is at least `min_width` pixels wide; the problems found, as text.
std::string fit_problems(int min_width) {
    return R"JS(
      const c = document.querySelector('.canvas').getBoundingClientRect();
      const covers = [...document.querySelectorAll('.react-flow__minimap, .react-flow__controls')].map((e) => [e.className.baseVal ?? e.className, e.getBoundingClientRect()]);
      const out = [];
      for (const n of document.querySelectorAll('.react-flow__node')) {
        const b = n.getBoundingClientRect();
        if (b.left < c.left || b.top < c.top || b.right > c.right || b.bottom > c.bottom) out.push(n.dataset.id + ' outside the canvas');
        if (b.width < )JS" +
           std::to_string(min_width) +
           R"JS() out.push(n.dataset.id + ' only ' + Math.round(b.width) + ' px wide');
        for (const [name, k] of covers) {
          const w = Math.min(b.right, k.right) - Math.max(b.left, k.left);
          const h = Math.min(b.bottom, k.bottom) - Math.max(b.top, k.top);
          if (w > 0 && h > 0) out.push(n.dataset.id + ' under ' + name);
        }
      }
      return out.join('; ');)JS";
}

// Presses F with the canvas focused and waits for the fit to settle with every node in view.
void fit_and_check(Driver& d, int min_width) {
    click_canvas(d);
    d.type("f");
    std::this_thread::sleep_for(400ms);
    const json left = d.js(fit_problems(min_width));
    EXPECT_EQ(left, "") << "after F at " << d.js("return innerWidth + 'x' + innerHeight").dump();
}

void resize(Driver& d, int width, int height) {
    d.call("POST", "window/rect", {{"width", width}, {"height", height}});
    d.wait_for("the window at " + std::to_string(width) + "x" + std::to_string(height),
               "return innerWidth === " + std::to_string(width) +
                   " && innerHeight === " + std::to_string(height));
}

// Screenshots of the window in the light and the dark theme, the theme left as it was.
void both_themes(Driver& d, const fs::path& dir, const std::string& name) {
    for (int i = 0; i < 2; ++i) {
        const json theme = d.js("return document.documentElement.dataset.theme");
        d.screenshot(dir / (name + "-" + theme.get<std::string>() + ".png"));
        d.click("[aria-label=\"Switch theme\"]");
        d.wait_for("the other theme",
                   "return document.documentElement.dataset.theme !== " + theme.dump());
    }
}

json rect(Driver& d, const std::string& selector) {
    return d.js("const b = document.querySelector('" + selector +
                "').getBoundingClientRect(); return {w: Math.round(b.width), h: "
                "Math.round(b.height)}");
}

// What is wrong with the open image editor, as text: a run bar it leaves half covered, a picture
// or an Apply button out of sight without scrolling, help cut short.
std::string editor_problems() {
    return R"JS(
      const out = [];
      const box = (e) => e.getBoundingClientRect();
      const inside = (b, r) => b.width > 0 && b.top >= r.top - 1 && b.bottom <= r.bottom + 1 && b.left >= r.left - 1 && b.right <= r.right + 1;
      const editor = box(document.querySelector('[data-testid="image-editor"]'));
      const bar = box(document.querySelector('.runbar'));
      const w = Math.min(editor.right, bar.right) - Math.max(editor.left, bar.left);
      const h = Math.min(editor.bottom, bar.bottom) - Math.max(editor.top, bar.top);
      if (bar.width > 0 && w > 0 && h > 0) out.push('the run bar under the editor');
      const win = { top: 0, left: 0, bottom: innerHeight, right: innerWidth };
      const side = document.querySelector('.ie-side');
      if (!inside(box(document.querySelector('[data-testid="ie-canvas"]')), win)) out.push('the picture out of the window');
      const apply = box(document.querySelector('[data-testid="ie-apply"]'));
      if (side.scrollTop !== 0 || !inside(apply, box(side)) || !inside(apply, win)) out.push('Apply out of sight');
      for (const e of document.querySelectorAll('.ie-control small, .ie-about'))
        if (e.scrollHeight > e.clientHeight + 1) out.push('help cut: ' + e.textContent.slice(0, 30));
      return out.join('; ');)JS";
}

TEST_F(ComposerWindow, RoomKeyboardWordsAndPanels) {
    server_.reply_with({
        // Run 1: a long slow answer, stopped from the keyboard.
        kestrova::testing::FakeOpenAiServer::events(slow_answer(), 150ms),
        // Run 2: the server does not know the model.
        kestrova::testing::FakeOpenAiServer::error(
            404,
            R"({"error":{"message":"The model `test-model` does not exist","type":"invalid_request_error","code":"model_not_found"}})"),
    });

    Driver d(port_);
    ASSERT_TRUE(d.start(KESTROVA_DESKTOP_BINARY));
    d.wait_for("the composer",
               "return document.documentElement.dataset.ready === 'true' &&"
               " !!document.querySelector('[data-testid=\"palette-LLM Agent\"]')");
    resize(d, 1200, 700);
    // A flow never saved does not read "Saved".
    EXPECT_EQ(d.js("return document.querySelector('[data-testid=\"flow-save\"]').textContent"),
              "Save");
    draw_notes_flow(d);

    // Room for the canvas at 1200x700 with the inspector open, and the whole flow in view after F,
    // clear of the minimap, which is shown.
    const json canvas = rect(d, ".canvas");
    EXPECT_GE(canvas["w"].get<int>(), 600) << canvas;
    EXPECT_GE(canvas["h"].get<int>(), 420) << canvas;
    fit_and_check(d, 110);
    EXPECT_EQ(d.js("return !!document.querySelector('.react-flow__minimap')"), true);
    // Every tool shows without a list that scrolls inside the inspector.
    d.click(node("agent-1"));
    EXPECT_EQ(d.js("const l = document.querySelector('.tools-list'); return l.scrollHeight <= "
                   "l.clientHeight + 1"),
              true);
    d.js("document.querySelector('.tools-list').scrollIntoView()");
    d.screenshot(artifacts_ / "inspector-tools-1200x700.png");
    click_canvas(d);
    both_themes(d, artifacts_, "layout-1200x700");

    // The run area: dragged taller, folded, and both remembered over a reload.
    const int before = rect(d, ".runarea")["h"].get<int>();
    const auto edge = d.centre("[data-testid=\"run-splitter\"]");
    d.drag(edge, {edge.first, edge.second - 100});
    d.wait_for("the taller run area",
               "return Math.abs(document.querySelector('.runarea')"
               ".getBoundingClientRect().height - " +
                   std::to_string(before + 100) + ") <= 12");
    const int taller = rect(d, ".runarea")["h"].get<int>();
    d.click("[data-testid=\"run-fold\"]");
    d.wait_for("the folded run area",
               "return document.querySelector('.runarea').getBoundingClientRect().height < 100");
    EXPECT_GE(rect(d, ".canvas")["h"].get<int>(), 560);
    // The inspector folds too, and the canvas takes its room.
    const int narrow = rect(d, ".canvas")["w"].get<int>();
    d.click("[data-testid=\"inspector-fold\"]");
    d.wait_for("the folded inspector",
               "return document.querySelector('.canvas').getBoundingClientRect().width >= " +
                   std::to_string(narrow + 200));
    fit_and_check(d, 110);
    d.screenshot(artifacts_ / "folded-1200x700.png");
    d.call("POST", "refresh");
    d.wait_for("the composer after reload",
               "return document.documentElement.dataset.ready === 'true' &&"
               " !!document.querySelector('.react-flow__node[data-id=\"agent-2\"]')");
    EXPECT_LT(rect(d, ".runarea")["h"].get<int>(), 100);
    EXPECT_EQ(d.js("return !!document.querySelector('[data-testid=\"inspector-unfold\"]')"), true);
    // The restored canvas is fitted clear of the minimap.
    d.wait_for("the restored flow in view", "return (() => {" + fit_problems(60) + "})() === ''");
    d.click("[data-testid=\"inspector-unfold\"]");
    // An edit made just before a reload is not lost: the page keeps what it could not write.
    click_canvas(d);
    fill(d, "[data-testid=\"flow-name\"]", "Renamed just now");
    d.call("POST", "refresh");
    d.wait_for("the composer after the second reload",
               "return document.documentElement.dataset.ready === 'true' &&"
               " !!document.querySelector('.react-flow__node[data-id=\"agent-2\"]')");
    d.wait_for("the name typed before the reload",
               "return document.querySelector('[data-testid=\"title-flow\"]').textContent === "
               "'Renamed just now'");
    d.click("[data-testid=\"run-fold\"]");
    d.wait_for("the run area back at its height",
               "return Math.abs(document.querySelector('.runarea').getBoundingClientRect().height "
               "- " +
                   std::to_string(taller) + ") <= 2");

    // Escape, then Enter, stops a run: the question opens with the focus on Stop.
    fill(d, "[data-testid=\"run-input\"]", "What do the notes say?");
    fill(d, "[data-testid=\"run-project\"]", project_.string());
    d.click("[data-testid=\"run-button\"]");
    d.wait_for(
        "the run streaming",
        "return "
        "document.querySelector('[data-testid=\"stream-text\"]')?.textContent.includes('word2')");
    d.type(kEscape);
    d.wait_for("the question", "return !!document.querySelector('.modal')");
    EXPECT_EQ(d.js("return document.activeElement.textContent"), "Stop");
    d.type(kEnter);
    const json stopped =
        d.wait_for("the stopped run",
                   "const e = document.querySelector('[data-testid=\"run-phase\"]');"
                   " return e && e.textContent.includes('Stopped') && e.textContent");
    EXPECT_NE(stopped.get<std::string>().find("stop asked at"), std::string::npos) << stopped;
    // No badge reads "waiting" once the run is over; the planner stopped in the middle reads
    // "stopped", the writer never reached shows no run state at all.
    EXPECT_EQ(
        d.js(
            "return [...document.querySelectorAll('.node-status')].map(e => e.textContent.trim())"),
        json::array({"\u2013 stopped"}));
    // The summary is whole: nothing of it is cut off.
    const std::string whole =
        "const e = document.querySelector('.run-summary'); return e.scrollWidth <= e.clientWidth "
        "+ 1 && e.getBoundingClientRect().right <= innerWidth";
    EXPECT_EQ(d.js(whole), true);
    fit_and_check(d, 110);
    both_themes(d, artifacts_, "stopped-1200x700");

    // A model the server does not know: its status and message, the raw answer one click away.
    d.click("[data-testid=\"run-button\"]");
    const json refused =
        d.wait_for("the refusal in words",
                   "const e = document.querySelector('[data-testid=\"error-headline\"]');"
                   " return e && e.textContent");
    EXPECT_NE(refused.get<std::string>().find(
                  "HTTP 404 Not Found: The model `test-model` does not exist"),
              std::string::npos)
        << refused;
    d.click(".raw-answer summary");
    EXPECT_NE(d.js("return document.querySelector('.raw-answer pre').textContent")
                  .get<std::string>()
                  .find("\"code\":\"model_not_found\""),
              std::string::npos);
    fit_and_check(d, 110);
    d.screenshot(artifacts_ / "server-error-1200x700.png");

    // A project folder that is not there reads as the project, in the page's word.
    const fs::path missing = root_ / "no-such-project";
    fill(d, "[data-testid=\"run-project\"]", missing.string());
    d.click("[data-testid=\"run-button\"]");
    const json start_error =
        d.wait_for("the start error",
                   "const e = document.querySelector('[data-testid=\"start-error\"]');"
                   " return e && e.textContent");
    EXPECT_EQ(start_error.get<std::string>().find("workspace"), std::string::npos) << start_error;
    EXPECT_EQ(start_error, "The project folder \"" + missing.string() +
                               "\" does not exist: check the path in the Project field.");
    // A file given as the project reads the same way, and points to the folder that holds it.
    const fs::path file = project_ / "README.md";
    std::ofstream(file) << "# notes\n";
    fill(d, "[data-testid=\"run-project\"]", file.string());
    d.click("[data-testid=\"run-button\"]");
    EXPECT_EQ(d.wait_for("the file's start error",
                         "const e = document.querySelector('[data-testid=\"start-error\"]');"
                         " return e && e.textContent.includes('README.md') && e.textContent"),
              "The project folder \"" + file.string() +
                  "\" is a file, not a folder: put the folder that holds it, \"" +
                  project_.string() + "\", in the Project field.");
    fs::remove(file);
    // Only a folder a run worked on is offered again; a run started from the keyboard closes
    // the list.
    d.click("[data-testid=\"run-project\"]");
    EXPECT_EQ(d.js("return [...document.querySelectorAll('[data-testid=\"recent-projects\"] "
                   "li')].map(e => e.textContent)"),
              json::array({project_.string()}));
    // The list stays with its field when the window changes size.
    const std::string beside =
        "const l = document.querySelector('[data-testid=\"recent-projects\"]')"
        ".getBoundingClientRect(); const f = "
        "document.querySelector('[data-testid=\"run-project\"]')"
        ".getBoundingClientRect(); return Math.abs(l.bottom + 2 - f.top) <= 1 && Math.abs(l.left - "
        "f.left) <= 1";
    EXPECT_EQ(d.js(beside), true);
    resize(d, 1000, 640);
    EXPECT_EQ(d.js(beside), true);
    resize(d, 1200, 700);
    d.chord(kCtrl, kEnter);
    d.wait_for("the list closed by the run",
               "return !document.querySelector('[data-testid=\"recent-projects\"]')");

    // Without providers.json the page names that file and what to write in it.
    fill(d, "[data-testid=\"run-project\"]", project_.string());
    fs::remove(home_ / ".kestrova" / "USER" / "providers.json");
    d.click("[data-testid=\"run-button\"]");
    const json advice =
        d.wait_for("the advice",
                   "const e = document.querySelector('[data-testid=\"binding-advice\"]');"
                   " return e && e.textContent.startsWith('providers.json is missing') &&"
                   " e.textContent");
    EXPECT_NE(advice.get<std::string>().find(
                  "providers.json is missing: the model \"local:test-model\" needs a provider "
                  "with \"kind\": \"local\""),
              std::string::npos)
        << advice;
    // The optional custom-models.json being absent is no fault to show under the advice.
    EXPECT_EQ(d.js("return document.querySelector('[data-testid=\"start-failure\"]').innerText")
                  .get<std::string>()
                  .find("cannot read"),
              std::string::npos);
    EXPECT_EQ(d.js("return !!document.querySelector('[data-testid=\"start-error\"]')"), false);
    both_themes(d, artifacts_, "binding-help-1200x700");

    // The recorder says what Start waits for and how ready the desktop is, before any click.
    d.click("[data-testid=\"rail-recorder\"]");
    const json readiness =
        d.wait_for("the recorder's readiness",
                   "const e = document.querySelector('[data-testid=\"recorder-unsupported\"]');"
                   " return (e && e.textContent) || "
                   "(document.querySelector('[data-testid=\"recorder-start\"]')"
                   "?.disabled === false && 'ready')",
                   60s);
    if (readiness != "ready") {
        EXPECT_EQ(
            d.js("return document.querySelector('[data-testid=\"recorder-start\"]').disabled"),
            true);
    }
    d.screenshot(artifacts_ / "recorder-1200x700.png");

    // The image editor: a picture from the clipboard, shown beside its sliders; an Escape meant
    // for the rest of the window leaves it; another panel and back keeps the picture.
    d.js(R"JS(
      const c = document.createElement('canvas');
      c.width = 1600; c.height = 1000;
      const g = c.getContext('2d');
      const grad = g.createLinearGradient(0, 0, 1600, 1000);
      grad.addColorStop(0, '#2a6df4'); grad.addColorStop(1, '#f4a62a');
      g.fillStyle = grad; g.fillRect(0, 0, 1600, 1000);
      return new Promise((done) => c.toBlob(async (b) => {
        await window.__KESTROVA_SHELL__.core.invoke('write_clipboard_image', new Uint8Array(await b.arrayBuffer()));
        done(true);
      }, 'image/png'));)JS");
    d.click("[data-testid=\"rail-image\"]");
    d.click("[data-testid=\"ie-paste\"]");
    d.wait_for("the pasted picture",
               "return document.querySelector('[data-testid=\"ie-meta\"]')?.textContent"
               ".startsWith('clipboard · ')",
               30s);
    d.click("[data-testid=\"ie-filter-lens_blur\"]");
    const json seen = d.js(R"JS(
      const inside = (b, r) => b.width > 0 && b.top >= r.top && b.bottom <= r.bottom && b.left >= r.left && b.right <= r.right;
      const side = document.querySelector('.ie-side').getBoundingClientRect();
      const win = { top: 0, left: 0, bottom: innerHeight, right: innerWidth };
      const on = (e) => inside(e.getBoundingClientRect(), win) && (!e.closest('.ie-side') || inside(e.getBoundingClientRect(), side));
      const sliders = [...document.querySelectorAll('.ie-control input[type=range]')];
      return { picture: on(document.querySelector('[data-testid="ie-canvas"]')), sliders: sliders.length, shown: sliders.filter(on).length };)JS");
    EXPECT_EQ(seen["picture"], true) << seen;
    EXPECT_EQ(seen["sliders"], 3) << seen;
    EXPECT_EQ(seen["shown"], 3) << seen;
    EXPECT_EQ(d.js(editor_problems()), "");
    both_themes(d, artifacts_, "image-editor-1200x700");
    // The focus in the window outside the editor (the run area steps aside while the editor
    // shows, so it is put there as Tab would).
    d.js("document.querySelector('[data-testid=\"flow-name\"]').focus()");
    d.type(kEscape);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(d.js("return !!document.querySelector('[data-testid=\"ie-canvas\"]')"), true);
    d.click("[data-testid=\"rail-vitals\"]");
    d.wait_for("the vitals panel", "return !!document.querySelector('.vitals')");
    d.click("[data-testid=\"rail-image\"]");
    d.wait_for(
        "the picture kept",
        "return document.querySelector('[data-testid=\"ie-meta\"]')?.textContent"
        ".startsWith('clipboard · ') && !document.querySelector('[data-testid=\"image-editor\"]')"
        ".hidden");
    // Edits are not dropped without a question.
    d.click("[data-testid=\"ie-filter-gaussian_blur\"]");
    d.click("[data-testid=\"ie-apply\"]");
    d.wait_for("the applied blur",
               "return !document.querySelector('[data-testid=\"ie-busy\"]') &&"
               " !document.querySelector('[data-testid=\"ie-undo\"]').disabled",
               60s);
    d.click("[data-testid=\"ie-filter-twirl\"]");
    d.type(kEscape);
    d.wait_for("the question before discarding",
               "return !!document.querySelector('[data-testid=\"ie-confirm\"]')");
    d.click("[data-testid=\"ie-keep\"]");
    EXPECT_EQ(d.js("return !!document.querySelector('[data-testid=\"ie-canvas\"]')"), true);
    d.click("[data-testid=\"ie-close\"]");
    d.click("[data-testid=\"ie-discard\"]");
    d.wait_for("the editor gone",
               "return !document.querySelector('[data-testid=\"image-editor\"]')");

    // 800x560: the flow still fits, every control is on screen, and the summary is whole.
    resize(d, 800, 560);
    fit_and_check(d, 70);
    EXPECT_EQ(d.js(whole), true);
    both_themes(d, artifacts_, "layout-800x560");
    d.click("[data-testid=\"rail-image\"]");
    d.click("[data-testid=\"ie-paste\"]");
    d.wait_for("the pasted picture at 800x560",
               "return document.querySelector('[data-testid=\"ie-meta\"]')?.textContent"
               ".startsWith('clipboard · ')",
               30s);
    d.click("[data-testid=\"ie-filter-lens_blur\"]");
    EXPECT_EQ(d.js(editor_problems()), "");
    both_themes(d, artifacts_, "image-editor-800x560");
    d.click("[data-testid=\"rail-image\"]");
    d.wait_for("the run area back", "return document.querySelector('.runarea').offsetHeight > 0");
    d.quit();
}

// The composer open at 1200x700 with its starter flow on the canvas.
void open_composer(Driver& d) {
    start_composer(d);
    resize(d, 1200, 700);
}

// Where a node stands in the flow (not on the screen), as the canvas writes it.
json flow_position(Driver& d, const std::string& id) {
    return d.js("return document.querySelector('.react-flow__node[data-id=\"" + id +
                "\"]').style.transform");
}

json focused(Driver& d) {
    return d.js("return document.activeElement.dataset.testid ?? document.activeElement.tagName");
}

TEST_F(ComposerWindow, KeysGoToTheFocusedControl) {
    Driver d(port_);
    open_composer(d);
    // A node selected: the canvas has the focus.
    d.click(node("trigger-1"));
    d.wait_for("the selected node",
               "return document.querySelector('" +
                   std::string(".react-flow__node[data-id=\\\"trigger-1\\\"]") +
                   "').classList.contains('selected')");
    const json at = flow_position(d, "trigger-1");
    const auto height = [&] { return rect(d, ".runarea")["h"].get<int>(); };
    const auto resized_to = [&](int want) {
        d.wait_for("the run area at " + std::to_string(want) + " px",
                   "return Math.round(document.querySelector('.runarea')"
                   ".getBoundingClientRect().height) === " +
                       std::to_string(want),
                   5s);
    };

    // The run area's edge reached with the keyboard (Shift+Tab from the run's input): its arrows
    // resize the run area and leave the node where it is.
    d.click("[data-testid=\"run-input\"]");
    d.keys(json::array(
        {json{{"type", "keyDown"}, {"value", kShift}}, json{{"type", "keyDown"}, {"value", kTab}},
         json{{"type", "keyUp"}, {"value", kTab}}, json{{"type", "keyUp"}, {"value", kShift}}}));
    EXPECT_EQ(focused(d), "run-splitter");
    const int h0 = height();
    d.type(kUp);
    resized_to(h0 + 20);
    EXPECT_EQ(flow_position(d, "trigger-1"), at);

    // The edge clicked takes the focus too.
    d.click(node("trigger-1"));
    d.click("[data-testid=\"run-splitter\"]");
    EXPECT_EQ(focused(d), "run-splitter");
    d.type(kDown);
    d.type(kDown);
    resized_to(h0 - 20);
    EXPECT_EQ(flow_position(d, "trigger-1"), at);

    // With the canvas focused again the arrows move the selected node.
    d.click(node("trigger-1"));
    d.type(kUp);
    const json moved = d.wait_for("the node moved up",
                                  "const t = document.querySelector('" +
                                      std::string(".react-flow__node[data-id=\\\"trigger-1\\\"]") +
                                      "').style.transform; return t !== " + at.dump() + " && t");
    EXPECT_EQ(height(), h0 - 20);
    const auto y = [](const json& t) {
        const std::string s = t.get<std::string>();
        const auto comma = s.find(',');
        return std::stod(s.substr(comma + 1));
    };
    EXPECT_DOUBLE_EQ(y(moved), y(at) - 10) << moved << " from " << at;
    d.quit();
}

// The canvas's view as the canvas draws it: its pan and zoom, and the flow point in the middle of
// the canvas.
json view_of(Driver& d) {
    return d.js(R"JS(
      const t = document.querySelector('.react-flow__viewport').style.transform;
      const [x, y, zoom] = t.match(/-?[\d.]+(e-?\d+)?/g).map(Number);
      const c = document.querySelector('.canvas');
      return { zoom, middle: [Math.round((c.clientWidth / 2 - x) / zoom), Math.round((c.clientHeight / 2 - y) / zoom)] };)JS");
}

TEST_F(ComposerWindow, TheFlowStaysInViewAsTheCanvasChangesSize) {
    Driver d(port_);
    open_composer(d);
    // Two agents far apart, then the flow fitted to the canvas.
    const json pane = d.js(
        "const b = document.querySelector('.react-flow__pane').getBoundingClientRect();"
        " return [Math.round(b.left), Math.round(b.top), Math.round(b.right), "
        "Math.round(b.bottom)]");
    const auto palette = d.centre("[data-testid=\"palette-LLM Agent\"]");
    d.drag(palette, {pane[2].get<int>() - 140, pane[1].get<int>() + 40});
    d.wait_for("the first agent",
               "return !!document.querySelector('.react-flow__node[data-id=\"agent-1\"]')");
    d.drag(palette, {pane[0].get<int>() + 300, pane[3].get<int>() - 70});
    d.wait_for("the second agent",
               "return !!document.querySelector('.react-flow__node[data-id=\"agent-2\"]')");
    fit_and_check(d, 60);
    // Every node in the canvas's visible box, clear of the minimap and the zoom buttons.
    const auto in_view = [&](const std::string& after) {
        const std::string problems = "(() => {" + fit_problems(20) + "})()";
        if (d.wait_for("the whole flow in view after " + after, "return " + problems + " === ''",
                       5s) != true)
            ADD_FAILURE() << after << ": " << d.js("return " + problems);
    };

    // The run area grows by its edge.
    const auto edge = d.centre("[data-testid=\"run-splitter\"]");
    d.drag(edge, {edge.first, edge.second - 160});
    in_view("the run area grown");
    // The inspector folds, and unfolds again.
    d.click("[data-testid=\"inspector-fold\"]");
    in_view("the inspector folded");
    d.click("[data-testid=\"inspector-unfold\"]");
    in_view("the inspector unfolded");
    d.screenshot(artifacts_ / "follow-1200x700.png");
    // The window shrinks to its least.
    resize(d, 800, 560);
    in_view("the window at 800x560");
    both_themes(d, artifacts_, "follow-800x560");

    // A view the user chose by dragging the canvas keeps its zoom and what it shows in the middle.
    resize(d, 1200, 700);
    in_view("the window at 1200x700 again");
    const json p = d.js(
        "const b = document.querySelector('.react-flow__pane').getBoundingClientRect();"
        " return [Math.round(b.left + 12), Math.round(b.top + 12)]");
    d.drag({p[0].get<int>(), p[1].get<int>()}, {p[0].get<int>() + 90, p[1].get<int>() + 50});
    const json chosen = view_of(d);
    const int canvas_height = rect(d, ".canvas")["h"].get<int>();
    const auto edge2 = d.centre("[data-testid=\"run-splitter\"]");
    d.drag(edge2, {edge2.first, edge2.second + 120});
    d.wait_for("the canvas taller", "return document.querySelector('.canvas').clientHeight > " +
                                        std::to_string(canvas_height + 100));
    std::this_thread::sleep_for(300ms);
    const json kept = view_of(d);
    EXPECT_EQ(kept["zoom"], chosen["zoom"]);
    for (int i = 0; i < 2; ++i)
        EXPECT_LE(std::abs(kept["middle"][i].get<int>() - chosen["middle"][i].get<int>()), 1)
            << kept << " was " << chosen;
    d.quit();
}

TEST_F(ComposerWindow, FailuresAndSavedFlowsInWords) {
    // A provider whose address nothing listens on.
    const int down = kestrova::testing::unused_loopback_port();
    write_providers(json::array(
        {json{{"kind", "local"}, {"base_url", server_.base_url()}, {"api_key", "test-key"}},
         json{{"kind", "down"},
              {"base_url", "http://127.0.0.1:" + std::to_string(down) + "/v1"},
              {"api_key", "test-key"}}}));
    Driver d(port_);
    open_composer(d);
    const auto trigger = d.centre(node("trigger-1"));
    d.drag(d.centre("[data-testid=\"palette-LLM Agent\"]"), {trigger.first + 200, trigger.second});
    d.wait_for("the agent",
               "return !!document.querySelector('.react-flow__node[data-id=\"agent-1\"]')");
    d.drag(d.centre(node("trigger-1") + " .react-flow__handle.source"),
           d.centre(node("agent-1") + " .react-flow__handle.target"));
    d.wait_for("the wire", "return document.querySelectorAll('.react-flow__edge').length === 1");
    d.click(node("agent-1"));
    // The Model field's hint is whole, in the wide inspector and in the narrow one.
    const std::string hint_cut = R"JS(
      const e = document.querySelector('[data-testid="field-model"]');
      const s = getComputedStyle(e);
      const g = document.createElement('canvas').getContext('2d');
      g.font = s.font;
      const room = e.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
      return g.measureText(e.placeholder).width > room && e.placeholder + ' in ' + room + ' px';)JS";
    EXPECT_EQ(d.js(hint_cut), false);
    resize(d, 800, 560);
    EXPECT_EQ(d.js(hint_cut), false);
    both_themes(d, artifacts_, "model-hint-800x560");
    resize(d, 1200, 700);
    fill(d, "[data-testid=\"field-model\"]", "down:some-model");

    // The endpoint down: said once, with its address and what to check.
    fill(d, "[data-testid=\"run-input\"]", "Hello");
    d.click("[data-testid=\"run-button\"]");
    d.wait_for("the failed run",
               "return !!document.querySelector('[data-testid=\"run-error\"], "
               "[data-testid=\"run-result\"]')",
               30s);
    const std::string sentence =
        "LLM error: HTTP request failed: nothing answers at "
        "http://127.0.0.1:" +
        std::to_string(down) +
        " \u2014 check that the model server is running and the "
        "endpoint address is right";
    const std::string output =
        d.js("return document.querySelector('[data-testid=\"run-output\"]').innerText");
    const auto first = output.find(sentence);
    EXPECT_NE(first, std::string::npos) << output;
    if (first != std::string::npos) {
        EXPECT_EQ(output.find(sentence, first + 1), std::string::npos) << "said twice: " << output;
    }
    EXPECT_EQ(output.find("Couldn't connect"), std::string::npos) << output;
    d.screenshot(artifacts_ / "endpoint-down-1200x700.png");

    // Two flows saved while the flow is still "Untitled flow": the first keeps that name, the
    // second takes its id as its name, as the save offers; the list tells them apart.
    click_canvas(d);
    d.chord(kCtrl, "s");
    fill(d, "[data-testid=\"save-id\"]", "notes-flow");
    d.click("[data-testid=\"save-name-from-id\"]");
    d.click("[data-testid=\"save-confirm\"]");
    d.wait_for("the first saved flow",
               "return !!document.querySelector('[data-testid=\"flow-notes-flow\"]')");
    d.click("[title=\"Save under another id\"]");
    fill(d, "[data-testid=\"save-id\"]", "second-flow");
    EXPECT_EQ(d.js("return document.querySelector('[data-testid=\"save-name-from-id\"]').checked"),
              true);
    d.click("[data-testid=\"save-confirm\"]");
    d.wait_for("the second saved flow",
               "return !!document.querySelector('[data-testid=\"flow-second-flow\"]')");
    const json rows = d.js(
        "return [...document.querySelectorAll('.flow-list .flow-open')].map(e => e.innerText"
        ".replace(/\\s+/g, ' ').trim())");
    EXPECT_EQ(rows, json::array({"second-flow", "Untitled flow notes-flow"})) << rows;
    EXPECT_EQ(d.js("return document.querySelector('[data-testid=\"title-flow\"]').textContent"),
              "second-flow");
    // The notice of the save leaves the run bar, its summary and the output clear.
    EXPECT_EQ(d.js(R"JS(
      const t = document.querySelector('.toast').getBoundingClientRect();
      const r = document.querySelector('.runarea').getBoundingClientRect();
      return t.bottom <= r.top;)JS"),
              true);
    d.screenshot(artifacts_ / "saved-flows-1200x700.png");
    d.quit();
}

// The program on a screen smaller than its first size, with no window manager to move or shrink
// the window.
class SmallScreen : public ComposerWindow {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(display_.start(1024, 600, error)) << error;
        ComposerWindow::SetUp();
    }
    void TearDown() override {
        ComposerWindow::TearDown();
        display_.stop();
    }
    kestrova::testing::VirtualDisplay display_;
};

TEST_F(SmallScreen, TheFirstWindowFitsTheScreen) {
    Driver d(port_);
    ASSERT_TRUE(d.start(KESTROVA_DESKTOP_BINARY));
    d.wait_for("the composer",
               "return document.documentElement.dataset.ready === 'true' &&"
               " !!document.querySelector('[data-testid=\"palette-LLM Agent\"]')");
    const json window = d.call("GET", "window/rect");
    EXPECT_LE(window["x"].get<int>() + window["width"].get<int>(), 1024) << window;
    EXPECT_LE(window["y"].get<int>() + window["height"].get<int>(), 600) << window;
    EXPECT_GE(window["width"].get<int>(), 800) << window;
    EXPECT_GE(window["height"].get<int>(), 560) << window;
    // Every control of the run bar and the title bar is on the screen.
    const json off = d.js(R"JS(
      const out = [];
      for (const e of document.querySelectorAll('.runbar button, .runbar input, .titlebar button')) {
        const b = e.getBoundingClientRect();
        if (b.right > innerWidth || b.bottom > innerHeight) out.push(e.textContent || e.outerHTML.slice(0, 40));
      }
      return out;)JS");
    EXPECT_EQ(off, json::array());
    d.screenshot(artifacts_ / "first-size-1024x600.png");
    d.quit();
}

}  // namespace
