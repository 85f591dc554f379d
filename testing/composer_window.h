#pragma once

// What the composer's window tests share: the program started on a flow of the test's own with a
// fake model server as its only provider, ended and started again, and the small moves a person
// makes in it (keys, waiting for a node to stand still, the window's size, the theme).

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/fake_openai_server.h"
#include "testing/program_window.h"
#include "testing/scratch_dir.h"
#include "testing/webdriver.h"

namespace kestrova::testing::composer {

// The canvas's element of the node `id`.
inline std::string node(const std::string& id) {
    return ".react-flow__node[data-id=\"" + id + "\"]";
}

// `s` as a script's string literal.
inline std::string quoted(const std::string& s) {
    return nlohmann::json(s).dump();
}

// Key presses for `text`, as WebDriver's key actions.
inline nlohmann::json key_steps(const std::string& text) {
    nlohmann::json steps = nlohmann::json::array();
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        const std::string k = text.substr(i, n);
        steps.push_back({{"type", "keyDown"}, {"value", k}});
        steps.push_back({{"type", "keyUp"}, {"value", k}});
        i += n;
    }
    return steps;
}

// The model ids the server was asked for, in order.
inline std::vector<std::string> asked_models(const FakeOpenAiServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
        const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
        out.push_back(body.is_object() ? body.value("model", "") : "");
    }
    return out;
}

// Waits until the element has stood still for a few frames (a refit after the canvas changed
// size has ended), so a click at its centre lands on it.
inline void still(WebDriver& d, const std::string& selector) {
    d.js(
        "return new Promise((done) => { let last = null, same = 0; const look = () => {"
        " const e = document.querySelector(" +
        quoted(selector) +
        "); const b = e ? e.getBoundingClientRect() : {x: 0, y: 0, width: 0};"
        " const k = b.x + ',' + b.y + ',' + b.width;"
        " same = k === last ? same + 1 : 0; last = k;"
        " if (same >= 5) done(true); else requestAnimationFrame(look); }; look(); })");
}

inline void resize(WebDriver& d, int width, int height) {
    d.call("POST", "window/rect", {{"width", width}, {"height", height}});
    d.wait_for("the window at " + std::to_string(width) + "x" + std::to_string(height),
               "return innerWidth === " + std::to_string(width) +
                   " && innerHeight === " + std::to_string(height));
}

inline void set_theme(WebDriver& d, const std::string& theme) {
    if (d.js("return document.documentElement.dataset.theme") == theme) return;
    d.click("[aria-label=\"Switch theme\"]");
    d.wait_for("the " + theme + " theme",
               "return document.documentElement.dataset.theme === " + quoted(theme));
}

// The program under test with a fake model server as its one provider ("local"), started on the
// canvas the test keeps for it.
class ComposerWindowTest : public WindowTest {
  protected:
    ComposerWindowTest(std::string prefix, std::string binary)
        : WindowTest(std::move(prefix)), binary_(std::move(binary)) {}

    void SetUp() override {
        make_folders();
        ASSERT_TRUE(server_.start());
        write_providers(nlohmann::json::array({nlohmann::json{
            {"kind", "local"}, {"base_url", server_.base_url()}, {"api_key", "test-key"}}}));
        start_driver();
    }

    void TearDown() override {
        driver_.stop();
        end_programs(binary_, home_);
        server_.stop();
        WindowTest::TearDown();
    }

    std::filesystem::path flows() const { return home_ / ".kestrova" / "flows"; }

    // The flow the next start restores, as the program keeps it between runs.
    void keep_canvas(const nlohmann::json& doc) const {
        write_file(flows() / ".autosave" / "canvas.json", doc.dump(2));
    }

    // The program started on the kept canvas, once it is usable; its process is found too. The
    // limits are wide: these tests start the program on a loaded machine.
    std::unique_ptr<WebDriver> launch() {
        auto d = std::make_unique<WebDriver>(port_, std::chrono::seconds{60});
        if (!d->start(binary_)) {
            ADD_FAILURE() << "the program did not start";
            return d;
        }
        pid_ = find_program(binary_, home_);
        EXPECT_TRUE(pid_.has_value()) << "the program's process was not found";
        d->wait_for("the composer",
                    "return document.documentElement.dataset.interactive === 'true' &&"
                    " !!document.querySelector('[data-testid=\"palette-LLM Agent\"]')",
                    std::chrono::seconds{90});
        return d;
    }

    // Ends the program and waits for it to be gone; the next start gets a fresh driver.
    void end(std::unique_ptr<WebDriver>& d) {
        ASSERT_TRUE(pid_.has_value());
        ASSERT_EQ(::kill(*pid_, SIGTERM), 0);
        EXPECT_TRUE(wait_gone(*pid_, std::chrono::seconds{20}));
        d->quit();
        d.reset();
        driver_.stop();
        pid_.reset();
        start_driver();
    }

    FakeOpenAiServer server_;
    std::optional<pid_t> pid_;

  private:
    std::string binary_;
};

}  // namespace kestrova::testing::composer
