// The image editor in the real program window, driven through the web engine's WebDriver under
// a virtual display: a fixture picture is opened through the panel's file input, a blur radius
// is set on the slider (a live preview follows), the blur is applied at full size and the result
// saved to the downloads folder. The saved PNG must hold exactly the pixel engine's own result.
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
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "desktop/handoffs/picture.h"
#include "pixels/filter.h"
#include "platform/base64/base64.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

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

    json wait_for(const std::string& what, const std::string& script,
                  std::chrono::seconds limit = 30s) {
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

    // A person's click in the middle of the element.
    void click(const std::string& selector) {
        json r = wait_for(
            selector,
            "const e = document.querySelector(" + json(selector).dump() +
                "); if (!e || e.disabled) return null; e.scrollIntoView({block: 'nearest'});"
                " const b = e.getBoundingClientRect();"
                " return [Math.round(b.x + b.width / 2), Math.round(b.y + b.height / 2)];");
        if (!r.is_array()) return;
        call("POST", "actions",
             {{"actions",
               json::array({json{
                   {"type", "pointer"},
                   {"id", "mouse"},
                   {"parameters", {{"pointerType", "mouse"}}},
                   {"actions",
                    json::array(
                        {json{{"type", "pointerMove"}, {"duration", 0}, {"x", r[0]}, {"y", r[1]}},
                         json{{"type", "pointerDown"}, {"button", 0}},
                         json{{"type", "pointerUp"}, {"button", 0}}})}}})}});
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

// An opaque picture with gradients and grain, so a blur changes every pixel differently.
kestrova_pixels::Image fixture(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> bytes(std::size_t(w) * h * 4);
    std::uint32_t seed = 99;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            std::uint8_t* p = &bytes[(std::size_t(y) * w + x) * 4];
            p[0] = std::uint8_t(x * 255 / w);
            p[1] = std::uint8_t(y * 255 / h);
            p[2] = std::uint8_t(seed >> 24);
            p[3] = 255;
        }
    }
    return std::move(*kestrova_pixels::Image::from_vec(w, h, std::move(bytes)));
}

class EditorWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("kestrova-editor-e2e-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        home_ = root_ / "home";
        fs::create_directories(home_ / "Downloads");
        artifacts_ = std::getenv("KESTROVA_ARTIFACT_DIR")
                         ? fs::path(std::getenv("KESTROVA_ARTIFACT_DIR"))
                         : fs::current_path();
        port_ = free_port();
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
        unsetenv("XDG_DOWNLOAD_DIR");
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
        fs::remove_all(root_);
    }

    fs::path root_, home_, artifacts_;
    int port_ = 0;
    pid_t driver_pid_ = -1;
};

TEST_F(EditorWindow, BlurAppliedAndSavedEqualsTheEnginesResult) {
    const std::uint32_t w = 96, h = 64;
    const kestrova_pixels::Image source = fixture(w, h);
    auto png = kestrova_desktop_lib::picture::encode_png(source.data, w, h);
    ASSERT_TRUE(png) << png.error();

    Driver d(port_);
    ASSERT_TRUE(d.start(KESTROVA_DESKTOP_BINARY));
    d.click("[data-testid=rail-image]");
    d.wait_for("the image editor", "return !!document.querySelector('[data-testid=ie-file]')");

    // The picture arrives through the panel's file input, as a chosen file does.
    d.js(R"JS(
        const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
        const dt = new DataTransfer();
        dt.items.add(new File([bytes], 'fixture.png', {type: 'image/png'}));
        const input = document.querySelector('[data-testid=ie-file]');
        input.files = dt.files;
        input.dispatchEvent(new Event('change', {bubbles: true}));
    )JS",
         json::array({kestrova_platform::base64::encode(*png)}));
    d.wait_for("the opened picture",
               "const m = document.querySelector('[data-testid=ie-meta]');"
               " return m && m.textContent.includes('96\u00d764');");

    // The radius slider moved as a hand moves it: several positions, then let go.
    d.js(R"JS(
        const slider = document.querySelector('[data-testid=ie-control-blur_radius]');
        const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
        for (const p of [520, 560, 600, 640]) {
            set.call(slider, String(p));
            slider.dispatchEvent(new Event('input', {bubbles: true}));
        }
    )JS");
    d.wait_for("a live preview",
               "return document.querySelector('[data-testid=ie-meta]').textContent"
               ".includes('preview');");
    const std::string shown =
        d.js("return document.querySelector('[data-testid=ie-value-blur_radius]').textContent")
            .get<std::string>();
    const double radius = std::stod(shown);
    EXPECT_GT(radius, 5.0) << shown;

    d.click("[data-testid=ie-apply]");
    d.wait_for("the applied blur",
               "const u = document.querySelector('[data-testid=ie-undo]');"
               " return u && !u.disabled && !document.querySelector('[data-testid=ie-busy]');");
    d.screenshot(artifacts_ / "editor-blurred.png");
    d.click("[data-testid=ie-save]");
    const json status = d.wait_for(
        "the saved file",
        "const s = document.querySelector('[data-testid=ie-status]');"
        " return s && s.textContent.startsWith('Saved to ') ? s.textContent.slice(9) : null;");
    d.quit();
    ASSERT_TRUE(status.is_string());
    const fs::path saved = status.get<std::string>();
    EXPECT_EQ(saved, home_ / "Downloads" / "fixture.png");

    std::ifstream in(saved, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto decoded = kestrova_desktop_lib::picture::decode(bytes.str(), 4);
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->width, w);
    ASSERT_EQ(decoded->height, h);
    auto want = kestrova_pixels::filter::run_at("gaussian_blur", source, {0, 0, w, h},
                                                {{"blur_radius", radius}}, 1.0);
    ASSERT_TRUE(want);
    EXPECT_NE(want->data, source.data);
    EXPECT_TRUE(decoded->pixels == want->data) << "the saved picture differs from the engine's";
}

}  // namespace
