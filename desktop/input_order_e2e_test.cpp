// The order of what a person does in the real program window, under a virtual display without a
// window manager, beside twice as many busy processes as the machine has processors: real keys
// and clicks through the X server. A model typed into an agent's Model field in the first seconds
// after a start and then a click on Run (or on the empty canvas) a moment after the last key:
// the click never overtakes the keys, so the server is asked for the whole model and the field
// keeps it whole. Clicks where Run will be, made while the window still shows nothing, are
// dropped: no run starts and the flow stays as it was. Screenshots are left in the build folder.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kestrova::testing::agent_node;
using kestrova::testing::trigger_node;
using kestrova::testing::wire;
using kestrova::testing::composer::asked_models;
using kestrova::testing::composer::node;
using kestrova::testing::composer::quoted;

constexpr const char* kModelField = "[data-testid=\"field-model\"]";
constexpr const char* kRunButton = "[data-testid=\"run-button\"]";
// Typed as a person types it: the provider, then the model the server is asked for.
const std::string kModel = "qwen2.5-coder-7b-instruct";
const std::string kTyped = "local:" + kModel;

json canvas() {
    return {{"id", "order"},
            {"name", "Order flow"},
            {"description", ""},
            {"version", "1.0"},
            {"nodes", json::array({trigger_node(),
                                   agent_node("agent-1", "Agent 1", 300, 120, "local:old-model")})},
            {"edges", json::array({wire("edge-1", "trigger-1", "agent-1")})},
            {"editor", {{"flowId", nullptr}, {"dirty", false}}}};
}

json read_json(const fs::path& path) {
    std::ifstream in(path);
    return json::parse(in, nullptr, false);
}

// What a flow document shows of its nodes and wires: where each node is, its name and model, and
// what each wire joins.
json shown_flow(const json& doc) {
    json out = {{"nodes", json::array()}, {"edges", json::array()}};
    if (!doc.is_object()) return out;
    for (const auto& n : doc.value("nodes", json::array()))
        out["nodes"].push_back(
            {n.value("id", ""), n.value("position", json()), n["data"].value("name", json()),
             n["data"].value("agentConfig", json::object()).value("model", json())});
    for (const auto& e : doc.value("edges", json::array()))
        out["edges"].push_back({e.value("id", ""), e.value("source", ""), e.value("target", "")});
    return out;
}

class InputOrder : public kestrova::testing::composer::ComposerWindowTest {
  protected:
    InputOrder() : ComposerWindowTest("kestrova-input-order-e2e-", KESTROVA_DESKTOP_BINARY) {}

    void SetUp() override {
        ComposerWindowTest::SetUp();
        server_.reply_with(Server::events(Server::text_stream({"Done."})));
        // Twice as many spinning processes as processors: the page then takes each key late in
        // the first seconds after a start, as on a loaded machine.
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        load_.emplace(2 * cores);
        ASSERT_EQ(load_->size(), 2 * cores);
    }

    void TearDown() override {
        load_.reset();
        ComposerWindowTest::TearDown();
    }

    fs::path autosave() const { return flows() / ".autosave" / "canvas.json"; }

    // A point of the canvas where nothing of the flow nor of its controls lies.
    static Driver::Point empty_canvas(Driver& d) {
        const json p = d.js(R"JS(
          const pane = document.querySelector('.react-flow__pane');
          const b = pane.getBoundingClientRect();
          for (let y = b.top + 30; y < b.bottom - 30; y += 20)
            for (let x = b.left + 30; x < b.right - 30; x += 20)
              if (document.elementFromPoint(x, y) === pane) return [Math.round(x), Math.round(y)];
          return null;)JS");
        EXPECT_TRUE(p.is_array()) << "no empty place on the canvas";
        return p.is_array() ? Driver::Point{p[0].get<int>(), p[1].get<int>()} : Driver::Point{};
    }

    // A start on the kept flow; then, about a second after the flow is drawn, the agent and its
    // Model field clicked with the real pointer, the model typed on the real keyboard at 60 ms a
    // key, and 0.3 s after the last key a click on Run or on the empty canvas. Answers the
    // driver.
    std::unique_ptr<Driver> type_model_then_click(bool on_run) {
        keep_canvas(canvas());
        auto d = launch();
        if (!pid_) return d;
        const pid_t program = *pid_;
        const auto drawn = Clock::now();
        const auto agent = d->centre(node("agent-1"));
        const auto click_at = on_run ? d->centre(kRunButton) : empty_canvas(*d);
        std::this_thread::sleep_until(drawn + 700ms);
        EXPECT_TRUE(kestrova::testing::click_in_window(program, agent, 0ms));
        d->wait_for("the agent's Model field",
                    std::string("return !!document.querySelector(") + quoted(kModelField) + ")");
        EXPECT_TRUE(kestrova::testing::click_in_window(program, d->centre(kModelField), 0ms));
        d->wait_for("the Model field focused",
                    std::string("return document.activeElement === document.querySelector(") +
                        quoted(kModelField) + ")");
        d->js(std::string("document.querySelector(") + quoted(kModelField) + ").select()");
        EXPECT_TRUE(kestrova::testing::type_in_window(program, kTyped, 60ms));
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(kestrova::testing::click_in_window(program, click_at, 0ms));
        return d;
    }

    // The models asked for once there are `n`, waiting up to a minute.
    std::vector<std::string> asked(std::size_t n) const {
        const auto end = Clock::now() + 60s;
        while (asked_models(server_).size() < n && Clock::now() < end)
            std::this_thread::sleep_for(50ms);
        return asked_models(server_);
    }

    std::optional<kestrova::testing::CpuLoad> load_;
};

constexpr int kStarts = 10;

// Run clicked 0.3 s after the last key of a model typed in the first seconds after each start:
// the server is asked for the whole model every time.
TEST_F(InputOrder, AModelTypedJustAfterAStartIsRunWhole) {
    for (int i = 0; i < kStarts; ++i) {
        SCOPED_TRACE("start " + std::to_string(i + 1));
        const std::size_t before = asked_models(server_).size();
        auto d = type_model_then_click(true);
        ASSERT_TRUE(pid_.has_value());
        const auto models = asked(before + 1);
        if (models.size() != before + 1) {
            d->screenshot(artifacts_ / ("input-order-no-run-" + std::to_string(i + 1) + ".png"));
            FAIL() << "no run reached the server; the page shows: "
                   << d->js(
                          "return JSON.stringify({field: document.querySelector(" +
                          quoted(kModelField) +
                          ")?.value ?? null, focused: document.activeElement?.outerHTML?.slice(0, "
                          "120), run: document.querySelector(" +
                          quoted(kRunButton) +
                          ")?.outerHTML ?? null, notice: document.querySelector('.toast')"
                          "?.textContent ?? null})");
        }
        EXPECT_EQ(models.back(), kModel);
        EXPECT_EQ(d->js(std::string("return document.querySelector(") + quoted(kModelField) +
                        ")?.value ?? null"),
                  kTyped);
        if (i == 0) d->screenshot(artifacts_ / "input-order-run-1200x700.png");
        end(d);
    }
}

// The empty canvas clicked instead: the agent is let go of and its field keeps the whole text,
// which the autosave then holds.
TEST_F(InputOrder, AModelTypedJustAfterAStartStaysWholeWhenTheCanvasIsClicked) {
    for (int i = 0; i < kStarts; ++i) {
        SCOPED_TRACE("start " + std::to_string(i + 1));
        auto d = type_model_then_click(false);
        ASSERT_TRUE(pid_.has_value());
        d->wait_for("the agent let go of",
                    std::string("return !document.querySelector(") + quoted(kModelField) + ")");
        if (i == 0) d->screenshot(artifacts_ / "input-order-canvas-1200x700.png");
        d->click(node("agent-1"));
        d->wait_for("the agent's Model field again",
                    std::string("return !!document.querySelector(") + quoted(kModelField) + ")");
        EXPECT_EQ(
            d->js(std::string("return document.querySelector(") + quoted(kModelField) + ").value"),
            kTyped);
        json kept;
        const auto end_by = Clock::now() + 30s;
        do {
            const json doc = read_json(autosave());
            if (doc.is_object() && doc.contains("nodes"))
                for (const auto& n : doc["nodes"])
                    if (n.value("id", "") == "agent-1") kept = n["data"]["agentConfig"]["model"];
            if (kept == kTyped) break;
            std::this_thread::sleep_for(100ms);
        } while (Clock::now() < end_by);
        EXPECT_EQ(kept, kTyped) << "the autosave does not hold the whole model";
        EXPECT_TRUE(asked_models(server_).empty());
        end(d);
    }
}

// Whether the picture (RGBA rows) is one colour throughout: the window's background before the
// page has drawn anything.
bool one_colour(const std::vector<std::uint8_t>& px) {
    if (px.size() < 4) return false;
    for (std::size_t i = 4; i < px.size(); i += 4)
        for (std::size_t c = 0; c < 3; ++c)
            if (px[i + c] != px[c]) return false;
    return true;
}

// Clicks where Run will be, every 0.2 s from the start for as long as the window shows nothing
// but its background: none is carried out once the flow is drawn. No run starts and the flow
// stays as it was kept.
TEST_F(InputOrder, ClicksOnAWindowThatShowsNothingAreDropped) {
    // Where Run is drawn, from a first start.
    keep_canvas(canvas());
    std::pair<int, int> run_at;
    {
        auto d = launch();
        ASSERT_TRUE(pid_.has_value());
        run_at = d->centre(kRunButton);
        end(d);
    }
    keep_canvas(canvas());
    const json kept = canvas();

    std::atomic<bool> stop{false};
    std::atomic<int> clicks{0};
    std::atomic<int> background_seen{0};
    std::thread clicker([&] {
        const auto give_up = Clock::now() + 120s;
        std::optional<pid_t> program;
        while (!stop && !program && Clock::now() < give_up)
            program = kestrova::testing::find_program(KESTROVA_DESKTOP_BINARY, home_, 50ms);
        while (!stop && program && Clock::now() < give_up) {
            const auto r = kestrova::testing::window_rect(*program);
            if (r) {
                const auto px =
                    kestrova::testing::capture_screen((*r)[0], (*r)[1], (*r)[2], (*r)[3]);
                if (!px.empty() && !one_colour(px)) break;  // the page has drawn something
                if (!px.empty()) {
                    if (background_seen++ == 0)
                        kestrova::testing::capture_display(
                            (*r)[0], (*r)[1], (*r)[2], (*r)[3],
                            artifacts_ / "input-order-nothing-shown.png");
                    if (kestrova::testing::click_in_window(*program, run_at, 0ms)) ++clicks;
                }
            }
            std::this_thread::sleep_for(200ms);
        }
    });
    auto d = launch();
    stop = true;
    clicker.join();
    ASSERT_TRUE(pid_.has_value());
    ASSERT_GE(clicks.load(), 2) << "the window showed its page before it could be clicked";

    // Long enough for a click kept by the engine to reach the page that now shows the flow.
    std::this_thread::sleep_for(3s);
    d->screenshot(artifacts_ / "input-order-after-clicks-1200x700.png");
    EXPECT_TRUE(asked_models(server_).empty()) << "a run started";
    EXPECT_EQ(d->js("return !!document.querySelector('[data-testid=\"run-result\"]')"), false);
    EXPECT_EQ(d->js("return document.querySelectorAll('.react-flow__node.selected').length"), 0);
    EXPECT_EQ(shown_flow(read_json(autosave())), shown_flow(kept));
    end(d);
}

}  // namespace
