// The composer end to end in the real program window, driven through the web engine's WebDriver
// as a person would use it: a two-agent flow with a tool is drawn by mouse and keyboard, run
// against a loopback OpenAI-compatible server on a fixture project, a second run is stopped in the
// middle, and the flow is saved, the page reloaded and the flow opened again. Screenshots of the
// composer, a running flow and a finished run are left in the build folder.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agents/flows/types/definition.h"
#include "platform/base64/base64.h"
#include "testing/fake_openai_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kestrova_testing::FakeOpenAiServer;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

const char* const kCtrl = "\xee\x80\x89";   // U+E009
const char* const kEnter = "\xee\x80\x87";  // U+E007
const char* const kTab = "\xee\x80\x84";    // U+E004

std::string text_chunk(const std::string& text) {
    return json{{"choices", json::array({json{{"index", 0}, {"delta", json{{"content", text}}}}})}}
        .dump();
}

Strings text_stream(const Strings& pieces, int prompt_tokens = 0, int completion_tokens = 0) {
    Strings out;
    for (const auto& piece : pieces) out.push_back(text_chunk(piece));
    out.push_back(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
    if (prompt_tokens > 0) {
        out.push_back(json{{"choices", json::array()},
                           {"usage",
                            {{"prompt_tokens", prompt_tokens},
                             {"completion_tokens", completion_tokens},
                             {"total_tokens", prompt_tokens + completion_tokens}}}}
                          .dump());
    }
    out.push_back("[DONE]");
    return out;
}

Strings tool_call_stream(const std::string& name, const std::string& args) {
    json call = {{"index", 0},
                 {"id", "call_1"},
                 {"type", "function"},
                 {"function", {{"name", name}, {"arguments", args}}}};
    return {
        json{{"choices", json::array({json{{"index", 0},
                                           {"delta", json{{"tool_calls", json::array({call})}}}}})}}
            .dump(),
        R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
        "[DONE]",
    };
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A small WebDriver client: one session on the program's own window.
class Driver {
  public:
    explicit Driver(int port) : http_("127.0.0.1", port) {
        http_.set_read_timeout(120, 0);
        http_.set_connection_timeout(5, 0);
    }

    json call(const std::string& method, const std::string& path,
              const json& body = json::object()) {
        const std::string url =
            path.empty() || path[0] != '/' ? "/session/" + session_ + "/" + path : path;
        httplib::Result r = method == "GET"      ? http_.Get(url)
                            : method == "DELETE" ? http_.Delete(url)
                                                 : http_.Post(url, body.dump(), "application/json");
        if (!r) return json{{"error", "no answer from the driver"}};
        json reply = json::parse(r->body, nullptr, false);
        if (reply.is_discarded()) return json{{"error", r->body}};
        if (reply.contains("value") && reply["value"].is_object() &&
            reply["value"].contains("error")) {
            ADD_FAILURE() << method << " " << url << ": " << reply["value"].dump();
        }
        return reply.value("value", json());
    }

    bool start(const std::string& binary) {
        for (int i = 0; i < 100; ++i) {
            if (http_.Get("/status")) break;
            std::this_thread::sleep_for(100ms);
        }
        json caps = {
            {"capabilities",
             {{"alwaysMatch",
               {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", json::array()}}}}}}}};
        json v = call("POST", "/session", caps);
        if (!v.is_object() || !v.contains("sessionId")) return false;
        session_ = v["sessionId"];
        return true;
    }

    void quit() {
        if (!session_.empty()) http_.Delete("/session/" + session_);
        session_.clear();
    }

    json js(const std::string& script, const json& args = json::array()) {
        return call("POST", "execute/sync", {{"script", script}, {"args", args}});
    }

    // Waits until the script answers something truthy; the last answer is returned.
    json wait_for(const std::string& what, const std::string& script,
                  std::chrono::seconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        json v;
        while (std::chrono::steady_clock::now() < end) {
            v = js(script);
            if (!v.is_null() && v != false && v != "" && v != 0) return v;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "timed out waiting for " << what << "; page text: "
                      << js("return document.body.innerText.slice(0, 3000)").dump();
        return v;
    }

    // The centre of the first element matching `selector`, in viewport pixels.
    std::pair<int, int> centre(const std::string& selector) {
        json r = wait_for(
            selector,
            "const e = document.querySelector(" + json(selector).dump() +
                "); if (!e) return null; e.scrollIntoView({block: 'nearest'});"
                " const b = e.getBoundingClientRect();"
                " return [Math.round(b.x + b.width / 2), Math.round(b.y + b.height / 2)];");
        if (!r.is_array()) return {0, 0};
        return {r[0].get<int>(), r[1].get<int>()};
    }

    void pointer(const json& steps) {
        call("POST", "actions",
             {{"actions", json::array({json{{"type", "pointer"},
                                            {"id", "mouse"},
                                            {"parameters", {{"pointerType", "mouse"}}},
                                            {"actions", steps}}})}});
        call("DELETE", "actions");
    }

    void drag(std::pair<int, int> from, std::pair<int, int> to) {
        json steps = json::array();
        steps.push_back(
            {{"type", "pointerMove"}, {"duration", 0}, {"x", from.first}, {"y", from.second}});
        steps.push_back({{"type", "pointerDown"}, {"button", 0}});
        // Several moves, as a hand makes them, so every drag threshold is passed.
        for (int i = 1; i <= 8; ++i) {
            steps.push_back({{"type", "pointerMove"},
                             {"duration", 25},
                             {"x", from.first + (to.first - from.first) * i / 8},
                             {"y", from.second + (to.second - from.second) * i / 8}});
        }
        steps.push_back({{"type", "pointerUp"}, {"button", 0}});
        pointer(steps);
    }

    void click(std::pair<int, int> at) {
        pointer(json::array(
            {json{{"type", "pointerMove"}, {"duration", 0}, {"x", at.first}, {"y", at.second}},
             json{{"type", "pointerDown"}, {"button", 0}},
             json{{"type", "pointerUp"}, {"button", 0}}}));
    }
    void click(const std::string& selector) { click(centre(selector)); }

    // An empty spot of the canvas: its top-left corner.
    void click_canvas() {
        json r =
            js("const b = document.querySelector('.react-flow__pane').getBoundingClientRect();"
               " return [Math.round(b.x + 12), Math.round(b.y + 12)];");
        click(std::make_pair(r[0].get<int>(), r[1].get<int>()));
    }

    // Keys typed into whatever has the focus; a chord holds `modifier` while pressing `key`.
    void type(const std::string& text) {
        json steps = json::array();
        for (std::size_t i = 0; i < text.size();) {
            std::size_t n = 1;
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0xf0)
                n = 4;
            else if (c >= 0xe0)
                n = 3;
            else if (c >= 0xc0)
                n = 2;
            const std::string k = text.substr(i, n);
            steps.push_back({{"type", "keyDown"}, {"value", k}});
            steps.push_back({{"type", "keyUp"}, {"value", k}});
            i += n;
        }
        keys(steps);
    }
    void chord(const std::string& modifier, const std::string& key) {
        keys(json::array({json{{"type", "keyDown"}, {"value", modifier}},
                          json{{"type", "keyDown"}, {"value", key}},
                          json{{"type", "keyUp"}, {"value", key}},
                          json{{"type", "keyUp"}, {"value", modifier}}}));
    }
    void keys(const json& steps) {
        call("POST", "actions",
             {{"actions",
               json::array({json{{"type", "key"}, {"id", "keyboard"}, {"actions", steps}}})}});
        call("DELETE", "actions");
    }

    void screenshot(const fs::path& file) {
        json v = call("GET", "screenshot");
        if (!v.is_string()) return;
        auto bytes = kestrova_platform::base64::decode(v.get<std::string>());
        if (!bytes) return;
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes->data()),
                  static_cast<std::streamsize>(bytes->size()));
    }

  private:
    httplib::Client http_;
    std::string session_;
};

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
        artifacts_ = std::getenv("KESTROVA_ARTIFACT_DIR")
                         ? fs::path(std::getenv("KESTROVA_ARTIFACT_DIR"))
                         : fs::current_path();
        port_ = free_port();
        // The driver starts the program itself; both get the test's HOME and the automation switch.
        setenv("HOME", home_.c_str(), 1);
        setenv("KESTROVA_TEST_AUTOMATION", "1", 1);
        setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
        const std::string port_arg = "--port=" + std::to_string(port_);
        char* argv[] = {const_cast<char*>("WebKitWebDriver"), const_cast<char*>(port_arg.c_str()),
                        nullptr};
        ASSERT_EQ(posix_spawnp(&driver_pid_, "WebKitWebDriver", nullptr, nullptr, argv, environ), 0)
            << "WebKitWebDriver is missing (Debian package webkit2gtk-driver)";
    }

    void TearDown() override {
        if (driver_pid_ > 0) {
            ::kill(driver_pid_, SIGTERM);
            int status = 0;
            ::waitpid(driver_pid_, &status, 0);
        }
        server_.stop();
        fs::remove_all(root_);
    }

    fs::path root_, home_, project_, artifacts_;
    FakeOpenAiServer server_;
    int port_ = 0;
    pid_t driver_pid_ = -1;
};

std::string node(const std::string& id) {
    return ".react-flow__node[data-id=\"" + id + "\"]";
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
        FakeOpenAiServer::events(tool_call_stream("read_file", R"({"path":"notes.txt"})")),
        FakeOpenAiServer::events(text_stream({"The notes ", "say ", "42."}, 120, 8), 60ms),
        FakeOpenAiServer::events(text_stream({"Final answer: ", "42"}, 40, 4), 60ms),
        // Run 2: a long slow answer, stopped in the middle.
        FakeOpenAiServer::events(
            [] {
                Strings slow;
                for (int i = 0; i < 60; ++i)
                    slow.push_back(text_chunk("word" + std::to_string(i) + " "));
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
    d.click_canvas();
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
    d.click_canvas();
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
