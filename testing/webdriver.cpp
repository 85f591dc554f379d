/*
 * Runs a program's window under WebKitWebDriver, optionally on an Xvfb display, and turns clicks,
 * keys, scripts and waits into HTTP requests to the driver on loopback. Settings pass to the child
 * processes through the environment, so HOME, DISPLAY and the renderer choice must be set before
 * the driver is spawned. WebDriver::start then opens the session whose id goes into the path of
 * later commands. Most requests go through call, which records a test failure when the driver is
 * silent or reports an error; quit and the fallback screenshot go to the HTTP client directly.
 */
#include "testing/webdriver.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base64.h"
#include "testing/display_capture.h"

// Passed to both spawns, so the children see what setenv changed in this process.
extern char** environ;

namespace kestrova::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Binding to port 0 makes the kernel pick a free port, and getsockname reads back which one. The
// socket is closed before returning so that the driver can bind the number itself.
int free_loopback_port() {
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

std::filesystem::path artifact_dir() {
    const char* dir = std::getenv("KESTROVA_ARTIFACT_DIR");
    return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

void WindowTest::make_folders() {
    // The process id keeps test processes that run at the same time apart; remove_all clears what
    // an earlier process with the same id left behind.
    root_ = std::filesystem::temp_directory_path() / (prefix_ + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    home_ = root_ / "home";
    artifacts_ = artifact_dir();
}

void WindowTest::start_driver(WebDriverServer::Renderer renderer) {
    setenv("HOME", home_.c_str(), 1);
    std::string error;
    // ASSERT_TRUE leaves only this function, so on failure port_ is not set and the caller runs on
    // unless it checks for a fatal failure.
    ASSERT_TRUE(driver_.start(error, renderer)) << error;
    port_ = driver_.port();
}

void WindowTest::write_providers(const nlohmann::json& providers) const {
    const std::filesystem::path file = home_ / ".kestrova" / "USER" / "providers.json";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << providers.dump();
}

void WindowTest::TearDown() {
    driver_.stop();
    // The program's web and network processes notice that it ended a moment after it did, and
    // may still write their caches into the home meanwhile: a removal then finds a folder that
    // is not empty. Tried again until they are done, within a bound.
    const auto end = std::chrono::steady_clock::now() + 20s;
    std::error_code ec;
    // The comma runs the removal and then tests ec, which a successful call clears. A folder that
    // does not exist is no error, so the loop ends at once.
    while (std::filesystem::remove_all(root_, ec), ec) {
        if (std::chrono::steady_clock::now() >= end) {
            ADD_FAILURE() << "the test's folder " << root_
                          << " could not be removed: " << ec.message();
            return;
        }
        std::this_thread::sleep_for(100ms);
    }
}

bool WebDriverServer::start(std::string& error, Renderer renderer) {
    port_ = free_loopback_port();
    // Set before the spawn, because the child gets a copy of the environment as it is at that
    // moment.
    setenv("KESTROVA_TEST_AUTOMATION", "1", 1);
    if (renderer == Renderer::Plain)
        setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    else
        unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    const std::string port_arg = "--port=" + std::to_string(port_);
    char* argv[] = {const_cast<char*>("WebKitWebDriver"), const_cast<char*>(port_arg.c_str()),
                    nullptr};
    // posix_spawnp returns an error number and leaves the pid unspecified on failure; -1 makes a
    // later stop do nothing.
    if (posix_spawnp(&pid_, "WebKitWebDriver", nullptr, nullptr, argv, environ) != 0) {
        pid_ = -1;
        error = "WebKitWebDriver is missing (Debian package webkit2gtk-driver)";
        return false;
    }
    // True means only that the process was started. It may not be listening yet, which is why
    // WebDriver::start polls it.
    return true;
}

void WebDriverServer::stop() {
    // The guard matters: kill with 0 would signal this process group, and with -1 every process it
    // may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // waitpid has reaped the child, so its number may be reused; forgetting it makes a second stop
    // harmless.
    pid_ = -1;
}

bool VirtualDisplay::start(int width, int height, std::string& error) {
    // The server writes the number of the display it took to the pipe once it is ready.
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of Xvfb; the copy made as descriptor 3 is
    // the one it inherits, matching the "3" after -displayfd.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = "no pipe for Xvfb";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    // Width, height and colour depth: 1280 and 800 give "1280x800x24".
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    char* argv[] = {const_cast<char*>("Xvfb"),
                    const_cast<char*>("-displayfd"),
                    const_cast<char*>("3"),
                    const_cast<char*>("-screen"),
                    const_cast<char*>("0"),
                    const_cast<char*>(screen.c_str()),
                    const_cast<char*>("-nolisten"),
                    const_cast<char*>("tcp"),
                    nullptr};
    const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        pid_ = -1;
        error = "Xvfb is missing (Debian package xvfb)";
        return false;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // The number may arrive in pieces, so reading goes on to the newline. Each wait lasts at most
    // 10 s. If Xvfb exits early, read returns 0, because the parent has already closed its own
    // writing end.
    while (number.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
        char buf[32];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        stop();
        error = "Xvfb did not say which display it took";
        return false;
    }
    // "99\n" becomes "99", and DISPLAY then ":99".
    number.erase(number.find('\n'));
    // Kept before setenv replaces it, so that stop can put it back; when there was none, stop
    // unsets the variable.
    if (const char* before = std::getenv("DISPLAY")) previous_ = before;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
}

void VirtualDisplay::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (previous_)
        setenv("DISPLAY", previous_->c_str(), 1);
    else
        unsetenv("DISPLAY");
    previous_.reset();
}

WebDriver::WebDriver(int port, std::chrono::seconds wait_limit)
    : http_("127.0.0.1", port), wait_limit_(wait_limit) {
    // A command may answer only when its script or page action has finished, hence the long read
    // limit; connecting over loopback needs far less.
    http_.set_read_timeout(120, 0);
    http_.set_connection_timeout(5, 0);
}

// A path without a leading slash belongs to the session: with session "abc", "execute/sync"
// becomes "/session/abc/execute/sync", while "/session" is used as it stands. Returns the reply's
// "value", or null when it has none. Failures do not throw here but come back as an object holding
// "error", so callers check the shape of what they get.
json WebDriver::call(const std::string& method, const std::string& path, const json& body) {
    const std::string url =
        path.empty() || path[0] != '/' ? "/session/" + session_ + "/" + path : path;
    httplib::Result r = method == "GET"      ? http_.Get(url)
                        : method == "DELETE" ? http_.Delete(url)
                                             : http_.Post(url, body.dump(), "application/json");
    if (!r) {
        ADD_FAILURE() << method << " " << url << ": no answer from the driver ("
                      << httplib::to_string(r.error()) << ")";
        return json{{"error", "no answer from the driver"}};
    }
    // With exceptions off, a body that is not JSON gives a discarded value instead of throwing.
    json reply = json::parse(r->body, nullptr, false);
    if (reply.is_discarded()) return json{{"error", r->body}};
    // WebDriver puts its errors inside "value". The error object is still returned below, after
    // the failure is recorded.
    if (reply.contains("value") && reply["value"].is_object() && reply["value"].contains("error")) {
        ADD_FAILURE() << method << " " << url << ": " << reply["value"].dump();
    }
    return reply.value("value", json());
}

bool WebDriver::start(const std::string& binary) {
    // Any HTTP answer ends the polling, whatever its status. After 100 tries, with about 10 s of
    // naps, the session request is made anyway and reports the failure.
    for (int i = 0; i < 100; ++i) {
        if (http_.Get("/status")) break;
        std::this_thread::sleep_for(100ms);
    }
    json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", json::array()}}}}}}}};
    json v = call("POST", "/session", caps);
    // An error reply has no sessionId, so it ends here with session_ still empty.
    if (!v.is_object() || !v.contains("sessionId")) return false;
    session_ = v["sessionId"];
    return true;
}

void WebDriver::quit() {
    // Sent without call, so a driver that is already gone does not fail the test; clearing the id
    // makes a second quit do nothing.
    if (!session_.empty()) http_.Delete("/session/" + session_);
    session_.clear();
}

// The script is a function body: it must use return to give a value, and finds args in its
// arguments object.
json WebDriver::js(const std::string& script, const json& args) {
    return call("POST", "execute/sync", {{"script", script}, {"args", args}});
}

json WebDriver::wait_for(const std::string& what, const std::string& script) {
    return wait_for(what, script, wait_limit_);
}

// Runs the script about every 100 ms until it gives something other than null, false, "" or 0. An
// empty array or an object ends the wait too, even an error object from call. On timeout the
// failure includes the start of the page's text, and the last empty value is returned.
json WebDriver::wait_for(const std::string& what, const std::string& script,
                         std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    json v;
    while (std::chrono::steady_clock::now() < end) {
        v = js(script);
        if (!v.is_null() && v != false && v != "" && v != 0) return v;
        std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "timed out waiting for " << what
                  << "; page text: " << js("return document.body.innerText.slice(0, 3000)").dump();
    return v;
}

WebDriver::Point WebDriver::centre(const std::string& selector) {
    // Dumping the selector as JSON makes it a quoted script string, so quotes inside it cannot end
    // the literal. Null keeps the wait going while the element is missing or disabled. Scrolling
    // comes before measuring, because the box is relative to the viewport, as pointer moves are. A
    // box at x 10 with width 25 gives 22.5, rounded to 23.
    json r = wait_for(
        selector, "const e = document.querySelector(" + json(selector).dump() +
                      "); if (!e || e.disabled) return null; e.scrollIntoView({block: 'nearest'});"
                      " const b = e.getBoundingClientRect();"
                      " return [Math.round(b.x + b.width / 2), Math.round(b.y + b.height / 2)];");
    // A timeout gives null and a driver error an object; neither holds a point.
    if (!r.is_array()) return {0, 0};
    return {r[0].get<int>(), r[1].get<int>()};
}

void WebDriver::pointer(const json& steps) {
    call("POST", "actions",
         {{"actions", json::array({json{{"type", "pointer"},
                                        {"id", "mouse"},
                                        {"parameters", {{"pointerType", "mouse"}}},
                                        {"actions", steps}}})}});
    // Releases buttons still held and resets the input state, so the next gesture starts afresh.
    call("DELETE", "actions");
}

void WebDriver::drag(Point from, Point to) {
    json steps = json::array();
    steps.push_back(
        {{"type", "pointerMove"}, {"duration", 0}, {"x", from.first}, {"y", from.second}});
    steps.push_back({{"type", "pointerDown"}, {"button", 0}});
    // Eight moves of 25 ms let the page see the pointer travel instead of jump. Multiplying before
    // dividing makes the last step land exactly: from 100 to 105 the first x is 100 + 5 * 1 / 8 =
    // 100, the eighth 100 + 5 * 8 / 8 = 105.
    for (int i = 1; i <= 8; ++i) {
        steps.push_back({{"type", "pointerMove"},
                         {"duration", 25},
                         {"x", from.first + (to.first - from.first) * i / 8},
                         {"y", from.second + (to.second - from.second) * i / 8}});
    }
    steps.push_back({{"type", "pointerUp"}, {"button", 0}});
    pointer(steps);
}

void WebDriver::click(Point at) {
    pointer(json::array(
        {json{{"type", "pointerMove"}, {"duration", 0}, {"x", at.first}, {"y", at.second}},
         json{{"type", "pointerDown"}, {"button", 0}},
         json{{"type", "pointerUp"}, {"button", 0}}}));
}

void WebDriver::type(const std::string& text) {
    json steps = json::array();
    // Walks the UTF-8 text one character at a time, taking the length from its first byte: "é"
    // starts with 0xc3, so n is 2. A key value must hold a whole character, and dumping half of
    // one as JSON would throw. The text must be valid UTF-8.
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

// The modifier goes down first and up last, so it is held for the whole press of the key.
void WebDriver::chord(const std::string& modifier, const std::string& key) {
    keys(json::array(
        {json{{"type", "keyDown"}, {"value", modifier}}, json{{"type", "keyDown"}, {"value", key}},
         json{{"type", "keyUp"}, {"value", key}}, json{{"type", "keyUp"}, {"value", modifier}}}));
}

// Keys go to whatever has the focus in the page, so a field must be focused before typing.
void WebDriver::keys(const json& steps) {
    call("POST", "actions",
         {{"actions",
           json::array({json{{"type", "key"}, {"id", "keyboard"}, {"actions", steps}}})}});
    call("DELETE", "actions");
}

void WebDriver::screenshot(const std::filesystem::path& file) {
    // Screenshots are artefacts for a person to look at; the tests assert through the page. The
    // picture is read from the display itself, where the window's box is: the web engine's own
    // screenshot waits for a drawing of the page that, after the window changes size or the view
    // moves, often never comes (and then holds back every later one), while the screen already
    // shows the page as it is. Only without a display to read is the engine asked.
    // What the page last changed is on the screen once it has drawn a frame after it.
    js("return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => "
       "setTimeout(() => done(true), 30))))");
    const json box = call("GET", "window/rect");
    // An error reply is an object too, but without a width, so the default 0 leads to the
    // fallback.
    if (box.is_object() && box.value("width", 0) > 0 &&
        capture_display(box.value("x", 0), box.value("y", 0), box.value("width", 0),
                        box.value("height", 0), file)) {
        return;
    }
    // A shorter limit for this one request, put back right after it so that later commands keep
    // theirs.
    http_.set_read_timeout(10, 0);
    httplib::Result r = http_.Get("/session/" + session_ + "/screenshot");
    http_.set_read_timeout(120, 0);
    json reply = r ? json::parse(r->body, nullptr, false) : json();
    const json v = reply.is_object() ? reply.value("value", json()) : json();
    // Starting from an error lets a silent driver, a reply without a text value and undecodable
    // base64 all reach the same branch, which only prints a note and does not fail the test.
    std::expected<std::string, std::string> bytes = std::unexpected(std::string("no picture"));
    if (v.is_string()) bytes = platform::base64::decode(v.get<std::string>());
    if (!bytes) {
        std::fprintf(stderr, "[webdriver] no screenshot for %s: %s\n", file.c_str(),
                     r ? v.dump().substr(0, 300).c_str() : "the driver did not answer within 10 s");
        return;
    }
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes->data()),
              static_cast<std::streamsize>(bytes->size()));
}

}  // namespace kestrova::testing
