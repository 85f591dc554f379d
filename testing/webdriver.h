#pragma once

// Driving the real program window from a test, as a person would: the web engine's WebDriver
// server started on a free loopback port, and a small client holding one session on the
// program's window (scripts, waits, mouse and keyboard actions, screenshots).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace kestrova::testing {

// A port on 127.0.0.1 that nothing listened on a moment ago.
int free_loopback_port();

// Where a test leaves screenshots: $KESTROVA_ARTIFACT_DIR, else the working folder.
std::filesystem::path artifact_dir();

// The WebDriver server ("WebKitWebDriver") as a child process on a free port; stopped when this
// goes. It starts the program with this process's environment, so set HOME and the like first.
class WebDriverServer {
  public:
    WebDriverServer() = default;
    WebDriverServer(const WebDriverServer&) = delete;
    WebDriverServer& operator=(const WebDriverServer&) = delete;
    ~WebDriverServer() { stop(); }

    // How the web engine draws the window. `Plain` leaves compositing off, which the virtual
    // display has no need of. `Composited` keeps the engine's own renderer with compositing on
    // (in software on the virtual display), as on a desktop with a graphics card: what is drawn
    // into layers of their own, like a picture's canvas, then goes the way a user sees it.
    enum class Renderer { Plain, Composited };
    static const char* name(Renderer r) { return r == Renderer::Plain ? "Plain" : "Composited"; }

    // Sets the automation switch and the renderer, then spawns the server; false (with the reason
    // in `error`) when it cannot be started.
    [[nodiscard]] bool start(std::string& error, Renderer renderer = Renderer::Plain);
    void stop();
    int port() const { return port_; }

  private:
    int port_ = 0;
    pid_t pid_ = -1;
};

// A display of one test's own: an Xvfb server with one screen of the given size, made this
// process's DISPLAY (and so the driver's and the program's) until it goes; the display before is
// given back then.
class VirtualDisplay {
  public:
    VirtualDisplay() = default;
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    ~VirtualDisplay() { stop(); }

    // False (with the reason in `error`) when the server cannot be started.
    [[nodiscard]] bool start(int width, int height, std::string& error);
    void stop();

  private:
    pid_t pid_ = -1;
    std::optional<std::string> previous_;
};

// A test of the program's window: a folder of its own, named after `prefix` and this process,
// with the program's HOME inside it, and the WebDriver server that starts the program. After
// each test the server stops and the folder goes.
class WindowTest : public ::testing::Test {
  protected:
    explicit WindowTest(std::string prefix) : prefix_(std::move(prefix)) {}

    // Makes the folder afresh (root_, with home_ inside it) and finds where screenshots go.
    void make_folders();
    // Makes home_ this process's HOME and starts the server; fails the test when it cannot.
    void start_driver(WebDriverServer::Renderer renderer = WebDriverServer::Renderer::Plain);
    // The program's list of model providers (providers.json in its home) made `providers`.
    void write_providers(const nlohmann::json& providers) const;
    void TearDown() override;

    std::filesystem::path root_, home_, artifacts_;
    WebDriverServer driver_;
    int port_ = 0;

  private:
    std::string prefix_;
};

// A small WebDriver client: one session on the program's own window.
class WebDriver {
  public:
    using json = nlohmann::json;
    using Point = std::pair<int, int>;

    // `wait_limit` is how long wait_for waits when it is not told.
    explicit WebDriver(int port, std::chrono::seconds wait_limit = std::chrono::seconds{20});

    // One command; a reply that reports an error fails the test. `path` without a leading '/'
    // is taken below the session.
    json call(const std::string& method, const std::string& path,
              const json& body = json::object());

    // Waits for the server, then opens a session that starts `binary`.
    [[nodiscard]] bool start(const std::string& binary);
    void quit();

    json js(const std::string& script, const json& args = json::array());

    // Waits until the script answers something truthy; the last answer is returned.
    json wait_for(const std::string& what, const std::string& script);
    json wait_for(const std::string& what, const std::string& script, std::chrono::seconds limit);

    // The centre of the first element matching `selector` that is not disabled, in viewport
    // pixels, once there is one.
    Point centre(const std::string& selector);

    void pointer(const json& steps);
    // A drag in several moves, as a hand makes them, so every drag threshold is passed.
    void drag(Point from, Point to);
    // A person's click at a point, or in the middle of the element.
    void click(Point at);
    void click(const std::string& selector) { click(centre(selector)); }

    // Keys typed into whatever has the focus; a chord holds `modifier` while pressing `key`.
    void type(const std::string& text);
    void chord(const std::string& modifier, const std::string& key);
    void keys(const json& steps);

    // The window as a PNG file, as the screen shows it; nothing is written when no picture can
    // be had.
    void screenshot(const std::filesystem::path& file);

  private:
    httplib::Client http_;
    std::chrono::seconds wait_limit_;
    std::string session_;
};

}  // namespace kestrova::testing
