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
using kestrova_testing::FakeOpenAiServer;
using Driver = kestrova_testing::WebDriver;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

const char* const kCtrl = "\xee\x80\x89";   // U+E009
const char* const kEnter = "\xee\x80\x87";  // U+E007
const char* const kTab = "\xee\x80\x84";    // U+E004

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class ComposerWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("kestrova-ui-e2e-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        home_ = root_ / "home";
        project_ = root_ / "project";
        write_file(project_ / "notes.txt", "The answer is 42.\n");
        ASSERT_TRUE(server_.start());
        write_file(home_ / ".kestrova" / "USER" / "providers.json",
                   json::array({json{{"kind", "local"},
                                     {"base_url", server_.base_url()},
                                     {"api_key", "test-key"}}})
                       .dump());
        artifacts_ = kestrova_testing::artifact_dir();
        // The driver starts the program itself; both get the test's HOME.
        setenv("HOME", home_.c_str(), 1);
        std::string error;
        ASSERT_TRUE(driver_.start(error)) << error;
        port_ = driver_.port();
    }

    void TearDown() override {
        driver_.stop();
        server_.stop();
        fs::remove_all(root_);
    }

    fs::path root_, home_, project_, artifacts_;
    FakeOpenAiServer server_;
    kestrova_testing::WebDriverServer driver_;
    int port_ = 0;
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

TEST_F(ComposerWindow, DrawRunStopSaveReopen) {
    server_.reply_with({
        // Run 1: the planner asks for the notes, then answers; the writer finishes.
        FakeOpenAiServer::events(
            FakeOpenAiServer::tool_call_stream("call_1", "read_file", R"({"path":"notes.txt"})")),
        FakeOpenAiServer::events(
            FakeOpenAiServer::text_stream({"The notes ", "say ", "42."}, 120, 8), 60ms),
        FakeOpenAiServer::events(FakeOpenAiServer::text_stream({"Final answer: ", "42"}, 40, 4),
                                 60ms),
        // Run 2: a long slow answer, stopped in the middle.
        FakeOpenAiServer::events(
            [] {
                Strings slow;
                for (int i = 0; i < 60; ++i)
                    slow.push_back(FakeOpenAiServer::text_chunk("word" + std::to_string(i) + " "));
                slow.push_back("[DONE]");
                return slow;
            }(),
            150ms),
    });

    Driver d(port_);
    ASSERT_TRUE(d.start(KESTROVA_DESKTOP_BINARY));
    d.wait_for("the composer",
               "return document.documentElement.dataset.ready === 'true' &&"
               " !!document.querySelector('[data-testid=\"palette-LLM Agent\"]')"
               " && !!document.querySelector('" +
                   std::string(".react-flow__node[data-id=\\\"trigger-1\\\"]") + "')");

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
    // However the desktop ends a stopped run (an error or a failed result), it says so.
    const json stopped = d.wait_for("the stopped run",
                                    "const e = document.querySelector('[data-testid=\"run-error\"],"
                                    " [data-testid=\"run-result\"]'); return e && e.textContent");
    ASSERT_TRUE(stopped.is_string());
    EXPECT_NE(stopped.get<std::string>().find("Flow cancelled"), std::string::npos) << stopped;
    EXPECT_NE(stopped.get<std::string>().find("Stopped"), std::string::npos) << stopped;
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
        auto doc =
            kestrova_agents::flows::types::definition::FlowDefinition::from_json(json::parse(in));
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

}  // namespace
