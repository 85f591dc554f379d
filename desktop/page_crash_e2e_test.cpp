// The window's page losing its web process, in the real program window under a virtual display,
// while the test keeps every processor busy. The page process is killed with a real signal: the
// page is loaded again with the flow it last autosaved, its close button ends the program, and a
// second start meanwhile brings that window forward with its page alive. A page that is killed
// again and again within seconds ends the program cleanly (its children with it), and the next
// start opens a window of its own. A page process that is stopped (SIGSTOP) is met by the
// desktop's own dialog, a second start is told so, and a close made meanwhile keeps every key;
// the dialog's choices reload the page or end the program; the dialog is drawn in the window's
// theme. A first edit typed just before a crash comes back with the page, which says in the
// window why it was loaded again. The window's first frames are the page's background, not
// black. Screenshots are left in the build folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/cpu_load.h"
#include "testing/display_capture.h"
#include "testing/flow_nodes.h"
#include "testing/program_window.h"
#include "testing/webdriver.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kestrova::testing::agent_node;
using kestrova::testing::trigger_node;
using kestrova::testing::wire;
using Driver = kestrova::testing::WebDriver;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const kCtrl = "\xee\x80\x89";  // U+E009

const char* const kHungTitle = "Kestrova Rozoda is not answering";
const char* const kHungAnswer =
    "[window] Kestrova Rozoda is already open on this home folder but its window is not "
    "answering: in that window you can wait for it, reload it with the flow as last saved, or "
    "close it\n";

const char* const kReloaded =
    "[window] the window's page ended (its web process crashed), so it is loaded again\n";
const char* const kEnds =
    "[window] the window's page ended 3 times in a row, the last 2 within 10 s of being loaded "
    "again (its web process crashed), so Kestrova Rozoda ends; start it again to open a new "
    "window\n";

json canvas() {
    return {{"id", "crash"},
            {"name", "Crash flow"},
            {"description", ""},
            {"version", "1.0"},
            {"nodes", json::array({trigger_node(), agent_node("agent-1", "Agent 1", 300, 100),
                                   agent_node("agent-2", "Agent 2", 560, 220)})},
            {"edges", json::array({wire("edge-1", "trigger-1", "agent-1"),
                                   wire("edge-2", "agent-1", "agent-2")})},
            {"editor", {{"flowId", nullptr}, {"dirty", true}}}};
}

std::string node_name_script(const std::string& id) {
    return "const n = document.querySelector('.react-flow__node[data-id=\"" + id +
           "\"] .fnode-name'); return n ? n.textContent : null;";
}

// The web engine's page processes among the program's descendants.
std::vector<pid_t> page_processes(pid_t program) {
    std::vector<pid_t> out;
    for (const auto& [pid, exe] : kestrova::testing::descendants(program))
        if (exe.filename() == "WebKitWebProcess") out.push_back(pid);
    return out;
}

// A page process of the program other than those in `old`, once there is one.
std::optional<pid_t> new_page_process(pid_t program, const std::vector<pid_t>& old,
                                      std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    do {
        for (pid_t p : page_processes(program))
            if (std::find(old.begin(), old.end(), p) == old.end()) return p;
        std::this_thread::sleep_for(20ms);
    } while (Clock::now() < end);
    return std::nullopt;
}

// Kills every page process of the program with SIGKILL, as a crash of the engine ends one, and
// waits until they are gone; what was killed.
std::vector<pid_t> kill_pages(pid_t program) {
    std::vector<pid_t> killed = page_processes(program);
    for (pid_t p : killed) ::kill(p, SIGKILL);
    for (pid_t p : killed) EXPECT_TRUE(kestrova::testing::wait_gone(p, 10s)) << p;
    return killed;
}

// Whether the page process has laid out text: it maps font files only once its page is loaded
// and drawn, long after the engine has finished starting it (an engine that loses a page process
// still starting ends the whole program, which is not what a crash of a running page does).
bool laid_out_text(pid_t page) {
    std::ifstream in("/proc/" + std::to_string(page) + "/maps");
    std::string line;
    while (std::getline(in, line))
        if (line.find("/fonts/") != std::string::npos) return true;
    return false;
}

// What the screen shows where the window of `program` lies.
std::vector<std::uint8_t> window_pixels(pid_t program) {
    const auto r = kestrova::testing::window_rect(program);
    if (!r) return {};
    return kestrova::testing::capture_screen((*r)[0], (*r)[1], (*r)[2], (*r)[3]);
}

// The share of the pixels of two pictures of the same box that differ visibly (1 when the
// pictures cannot be compared).
double differing(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.empty() || a.size() != b.size()) return 1;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); i += 4) {
        for (std::size_t c = 0; c < 3; ++c) {
            if (std::abs(int(a[i + c]) - int(b[i + c])) > 24) {
                ++n;
                break;
            }
        }
    }
    return static_cast<double>(n) / static_cast<double>(a.size() / 4);
}

// The share of the pixels that are black (or nearly), and the colour most of them have.
std::pair<double, std::uint32_t> black_and_most(const std::vector<std::uint8_t>& px) {
    std::map<std::uint32_t, std::size_t> colours;
    std::size_t black = 0;
    for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
        if (px[i] <= 10 && px[i + 1] <= 10 && px[i + 2] <= 10) ++black;
        ++colours[(std::uint32_t(px[i]) << 16) | (std::uint32_t(px[i + 1]) << 8) | px[i + 2]];
    }
    std::uint32_t most = 0;
    std::size_t most_n = 0;
    for (const auto& [c, n] : colours) {
        if (n > most_n) {
            most = c;
            most_n = n;
        }
    }
    const double share = px.empty() ? 1.0 : double(black) / double(px.size() / 4);
    return {share, most};
}

// How light a colour 0xRRGGBB looks, 0 to 255.
int lightness(std::uint32_t rgb) {
    return int((299 * ((rgb >> 16) & 0xff) + 587 * ((rgb >> 8) & 0xff) + 114 * (rgb & 0xff)) /
               1000);
}

// The share of a picture's pixels lighter than `level`.
double share_lighter_than(const std::vector<std::uint8_t>& px, int level) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 3 < px.size(); i += 4)
        if (lightness((std::uint32_t(px[i]) << 16) | (std::uint32_t(px[i + 1]) << 8) | px[i + 2]) >
            level)
            ++n;
    return px.empty() ? 0.0 : double(n) / double(px.size() / 4);
}

// The longest run of pixels of the colour 0xRRGGBB (give or take a shade) down one column of a
// picture `width` pixels wide.
int tallest_stripe(const std::vector<std::uint8_t>& px, int width, std::uint32_t rgb) {
    const auto near = [&](std::size_t i) {
        return std::abs(int(px[i]) - int((rgb >> 16) & 0xff)) <= 6 &&
               std::abs(int(px[i + 1]) - int((rgb >> 8) & 0xff)) <= 6 &&
               std::abs(int(px[i + 2]) - int(rgb & 0xff)) <= 6;
    };
    const int height = width > 0 ? int(px.size() / 4 / std::size_t(width)) : 0;
    int tallest = 0;
    for (int x = 0; x < width; ++x) {
        int run = 0;
        for (int y = 0; y < height; ++y) {
            run = near((std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4) ? run + 1 : 0;
            tallest = std::max(tallest, run);
        }
    }
    return tallest;
}

// A start of the program from outside the driver, as a click on its icon makes one (this
// process's environment, so the same HOME), with what it writes to standard error collected.
class Started {
  public:
    Started() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        char* argv[] = {const_cast<char*>(KESTROVA_DESKTOP_BINARY), nullptr};
        if (posix_spawn(&pid_, KESTROVA_DESKTOP_BINARY, &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        err_fd_ = fds[0];
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    ~Started() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (err_fd_ >= 0) ::close(err_fd_);
    }

    pid_t pid() const { return pid_; }

    // Reads what it wrote and waits for it to end, up to `limit`; its exit status (128 + the
    // signal when a signal ended it), or none while it runs.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (!status_ && pid_ > 0) {
            drain(20);
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else if (Clock::now() >= end)
                break;
        }
        // Its children may hold the pipe a moment longer; what it wrote itself is in by then.
        const auto tail = Clock::now() + 2s;
        while (status_ && err_fd_ >= 0 && Clock::now() < tail && drain(20)) {
        }
        return status_;
    }

    // What it has written to standard error so far.
    const std::string& err() {
        drain(0);
        return err_;
    }

  private:
    // Reads what is there; false at the end of the stream.
    bool drain(int wait_ms) {
        if (err_fd_ < 0) return false;
        for (;;) {
            pollfd p{err_fd_, POLLIN, 0};
            if (::poll(&p, 1, wait_ms) <= 0) return true;
            char buf[4096];
            const ssize_t n = ::read(err_fd_, buf, sizeof buf);
            if (n <= 0) {
                ::close(err_fd_);
                err_fd_ = -1;
                return false;
            }
            err_.append(buf, static_cast<std::size_t>(n));
            wait_ms = 0;
        }
    }

    pid_t pid_ = -1;
    int err_fd_ = -1;
    std::string err_;
    std::optional<int> status_;
};

std::size_t count(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++n;
    return n;
}

constexpr const char* kNameField = "[data-testid=\"field-name\"]";

class PageCrash : public kestrova::testing::WindowTest {
  protected:
    PageCrash() : WindowTest("kestrova-page-crash-e2e-") {}

    void SetUp() override {
        make_folders();
        start_driver();
        keep_canvas(canvas());
    }

    void TearDown() override {
        load_.reset();
        driver_.stop();
        kestrova::testing::end_programs(KESTROVA_DESKTOP_BINARY, home_);
        WindowTest::TearDown();
    }

    fs::path autosave_file() const {
        return home_ / ".kestrova" / "flows" / ".autosave" / "canvas.json";
    }

    void keep_canvas(const json& doc) const {
        fs::create_directories(autosave_file().parent_path());
        std::ofstream(autosave_file()) << doc.dump(2);
    }

    // `n` processes (eight unless said) keep every processor busy until the test ends, as on a
    // loaded machine.
    void keep_busy(unsigned n = 8) {
        load_.emplace(n);
        ASSERT_EQ(load_->size(), n);
    }

    // The first agent's name field clicked, as a user starts to rename the agent.
    static void click_name_field(Driver& d) {
        d.click(".react-flow__node[data-id=\"agent-1\"]");
        d.click(kNameField);
    }

    // What the name field holds.
    static json name_field(Driver& d) {
        return d.js(std::string("return document.querySelector('") + kNameField + "').value");
    }

    json kept_flow_name() const {
        std::ifstream in(autosave_file());
        const json doc = json::parse(in, nullptr, false);
        return doc.is_object() ? doc.value("name", json()) : json();
    }

    json kept_name(const std::string& id) const {
        std::ifstream in(autosave_file());
        const json doc = json::parse(in, nullptr, false);
        if (!doc.is_object() || !doc.contains("nodes")) return nullptr;
        for (const auto& n : doc["nodes"])
            if (n.value("id", "") == id) return n["data"]["name"];
        return nullptr;
    }

    // A start through the driver, once the restored canvas is usable; its process is found too.
    std::unique_ptr<Driver> launch() {
        auto d = std::make_unique<Driver>(port_, 60s);
        if (!d->start(KESTROVA_DESKTOP_BINARY)) {
            ADD_FAILURE() << "the program did not start";
            return d;
        }
        pid_ = kestrova::testing::find_program(KESTROVA_DESKTOP_BINARY, home_);
        EXPECT_TRUE(pid_.has_value()) << "the program's process was not found";
        wait_restored(*d, "Agent 1");
        return d;
    }

    // Waits until the page shows the composer, usable, with agent-1 named `name`.
    void wait_restored(Driver& d, const std::string& name) {
        d.wait_for("the restored composer",
                   "return document.documentElement.dataset.interactive === 'true' && (() => {" +
                       node_name_script("agent-1") + "})() === " + json(name).dump());
    }

    // Stops every page process of the program (SIGSTOP), as a page stuck in a loop or starved of
    // memory stops answering; what was stopped.
    static std::vector<pid_t> stop_pages(pid_t program) {
        std::vector<pid_t> stopped = page_processes(program);
        for (pid_t p : stopped) ::kill(p, SIGSTOP);
        return stopped;
    }
    static void resume(const std::vector<pid_t>& stopped) {
        for (pid_t p : stopped) ::kill(p, SIGCONT);
    }

    // The desktop's dialog about the page not answering, once it is shown (up to `limit`).
    static std::optional<kestrova::testing::ShownWindow> hung_dialog(
        pid_t program, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        do {
            for (const auto& w : kestrova::testing::shown_windows(program))
                if (w.title == kHungTitle) return w;
            std::this_thread::sleep_for(50ms);
        } while (Clock::now() < end);
        return std::nullopt;
    }

    // The dialog's choices share its bottom row: 0 Wait, 1 Reload, 2 Close.
    static std::pair<int, int> choice(const kestrova::testing::ShownWindow& dialog, int i) {
        const auto& r = dialog.rect;
        return {r[0] + r[2] * (2 * i + 1) / 6, r[1] + r[3] - 26};
    }

    // The dialog's own pixels, inside its border, and the colour most of them have.
    static std::vector<std::uint8_t> dialog_pixels(const kestrova::testing::ShownWindow& dialog) {
        const auto& r = dialog.rect;
        return kestrova::testing::capture_screen(r[0] + 2, r[1] + 2, r[2] - 4, r[3] - 4);
    }
    static std::uint32_t dialog_colour(const kestrova::testing::ShownWindow& dialog) {
        return black_and_most(dialog_pixels(dialog)).second;
    }

    void screenshot_screen(const kestrova::testing::ShownWindow& around, const std::string& name) {
        const auto& r = around.rect;
        kestrova::testing::capture_display(r[0], r[1], r[2], r[3], artifacts_ / name);
    }

    std::optional<pid_t> pid_;
    std::optional<kestrova::testing::CpuLoad> load_;
};

// One page process killed: the window shows the flow again, as it was last autosaved, and a
// second start made at once brings that window forward only with its page back; then the page's
// own close button ends the program. The driver's session goes with the page it drove, so what
// comes back is seen on the screen, as the user sees it.
TEST_F(PageCrash, AKilledPageIsLoadedAgainWithTheFlowAndItsCloseButtonWorks) {
    ASSERT_NO_FATAL_FAILURE(keep_busy());
    auto d = launch();
    ASSERT_TRUE(pid_.has_value());
    const pid_t program = *pid_;

    // An edit the page has written to the desktop before its process dies.
    click_name_field(*d);
    d->chord(kCtrl, "a");
    d->type("Renamed before the crash");
    // What the field holds is what the page autosaves, whatever a loaded machine did to the keys.
    const json typed = name_field(*d);
    ASSERT_TRUE(typed.is_string() && typed != "Agent 1") << typed;
    const std::string name = typed;
    d->click(".react-flow__pane");
    const auto written_by = Clock::now() + 60s;
    while (kept_name("agent-1") != name && Clock::now() < written_by)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(kept_name("agent-1"), name) << "the edit was never autosaved";
    wait_restored(*d, name);
    const auto close_button = d->centre(".titlebar button.close");

    // What a new page shows (nothing selected), and what this one shows when it dies: the agent
    // selected, so the last picture of the dead page, left on the screen, cannot pass for it.
    d->screenshot(artifacts_ / "page-crash-before.png");
    const std::vector<std::uint8_t> unselected = window_pixels(program);
    d->click(".react-flow__node[data-id=\"agent-1\"]");
    d->wait_for("the agent's fields",
                "return !!document.querySelector('[data-testid=\"field-name\"]')");
    d->screenshot(artifacts_ / "page-crash-selected.png");
    const std::vector<std::uint8_t> selected = window_pixels(program);
    const double apart = differing(unselected, selected);
    ASSERT_GT(apart, 0.005) << "selecting the agent hardly changes the picture";

    const auto rect = kestrova::testing::window_rect(program);
    ASSERT_TRUE(rect.has_value());
    const kestrova::testing::CoverWindow cover(*rect);
    ASSERT_NE(cover.id(), 0u);
    ASSERT_EQ(kestrova::testing::stacked_above(program, cover.id()), false);

    const std::vector<pid_t> killed = kill_pages(program);
    ASSERT_FALSE(killed.empty()) << "the program has no page process";
    // A second start right after the crash, as a user facing a dead window makes one.
    Started second;
    ASSERT_GT(second.pid(), 0);
    const auto status = second.wait(30s);
    ASSERT_TRUE(status.has_value()) << "the second start was still running after 30 s";
    EXPECT_EQ(*status, 0) << second.err();
    EXPECT_EQ(second.err(),
              "[window] Kestrova Rozoda is already open on this home folder: its window was "
              "brought forward\n");
    // It was told so only once a new page was there.
    EXPECT_TRUE(new_page_process(program, killed, 0ms).has_value())
        << "the second start was told the window was brought forward while it had no page";
    EXPECT_FALSE(kestrova::testing::wait_gone(program, 0ms)) << "the first program ended";
    EXPECT_EQ(kestrova::testing::stacked_above(program, cover.id()), true)
        << "the first window was not brought forward";

    // The new page shows the flow as autosaved.
    ASSERT_TRUE(new_page_process(program, killed, 60s).has_value())
        << "no page was loaded again after its process was killed";
    double off = 1;
    const auto shown_by = Clock::now() + 60s;
    do {
        off = differing(window_pixels(program), unselected);
        if (off < apart / 4) break;
        std::this_thread::sleep_for(100ms);
    } while (Clock::now() < shown_by);
    const auto r = kestrova::testing::window_rect(program);
    ASSERT_TRUE(r.has_value());
    kestrova::testing::capture_display((*r)[0], (*r)[1], (*r)[2], (*r)[3],
                                       artifacts_ / "page-crash-restored.png");
    EXPECT_LT(off, apart / 4) << "the window does not show the restored flow (" << off * 100
                              << "% of it differs; the selected agent made " << apart * 100
                              << "% differ)";

    // The page's own close button works again.
    ASSERT_TRUE(kestrova::testing::click_in_window(program, close_button));
    EXPECT_TRUE(kestrova::testing::wait_gone(program, 30s))
        << "the program was still running 30 s after its close button was clicked";
    d->quit();
}

// The first edit after a start, typed on the keyboard into the flow's name, and the page's
// process killed 0.4 s after the page took the last key, when the field's pause (0.4 s) has only
// just handed the text to the flow: the desktop already had the whole name, the page loaded again
// shows it, and once back it says in the window that it was loaded again after a crash.
TEST_F(PageCrash, AFirstEditKilledAMomentAfterItsLastKeyIsBackAndTheWindowSaysWhy) {
    // Every processor kept busy, one spinning process each: the page gets its share, as on a
    // loaded machine, whatever the number of processors.
    load_.emplace(0);
    auto d = launch();
    ASSERT_TRUE(pid_.has_value());
    const pid_t program = *pid_;
    // The flow's own fields show while nothing is selected; the name is typed over.
    d->click(".react-flow__pane");
    d->wait_for("the flow's name field",
                "return !!document.querySelector('[data-testid=\"flow-name\"]')");
    d->click("[data-testid=\"flow-name\"]");
    d->js("document.querySelector('[data-testid=\"flow-name\"]').select(); return true;");
    // A notice in the title bar is drawn with a stripe of the accent colour down its left edge,
    // taller than anything else drawn there in that colour (the dot of unsaved changes).
    const json accent_css = d->js(
        "const e = document.createElement('div'); e.style.color = 'var(--accent)'; "
        "document.body.appendChild(e); const c = getComputedStyle(e).color; e.remove(); "
        "return c;");
    unsigned r = 0, g = 0, b = 0;
    ASSERT_EQ(std::sscanf(accent_css.get<std::string>().c_str(), "rgb(%u, %u, %u)", &r, &g, &b), 3)
        << accent_css;
    const std::uint32_t accent = (r << 16) | (g << 8) | b;
    const auto rect = kestrova::testing::window_rect(program);
    ASSERT_TRUE(rect.has_value());
    const auto stripe = [&] {
        return tallest_stripe(
            kestrova::testing::capture_screen((*rect)[0], (*rect)[1], (*rect)[2], 36), (*rect)[2],
            accent);
    };
    constexpr int kStripe = 14;
    ASSERT_LT(stripe(), kStripe) << "the title bar showed a notice before the crash";
    // The page notes when its field has the whole name, on its own clock: the keys go through a
    // loaded machine's queues first, and what is timed is the road from the field to the desktop.
    const std::string name = "kajrilng";
    d->js(
        "const want = arguments[0]; const f = "
        "document.querySelector('[data-testid=\"flow-name\"]'); "
        "window.__typedAt = null; f.addEventListener('input', () => { window.__typedAt = "
        "f.value === want ? performance.now() : null; }); return true;",
        json::array({name}));
    ASSERT_TRUE(kestrova::testing::type_in_window(program, name));
    // When the page took the last key, on this clock: no later than the moment it was asked, less
    // how long before that it took the key.
    std::optional<Clock::time_point> taken;
    const auto typed_by = Clock::now() + 30s;
    while (!taken && Clock::now() < typed_by) {
        const auto asked = Clock::now();
        const json age =
            d->js("return window.__typedAt === null ? null : performance.now() - window.__typedAt");
        if (age.is_number())
            taken = asked - std::chrono::microseconds(std::llround(age.get<double>() * 1000));
    }
    ASSERT_TRUE(taken.has_value()) << "the field never had the whole name";
    std::this_thread::sleep_until(*taken + 400ms);
    const std::vector<pid_t> killed = kill_pages(program);
    ASSERT_FALSE(killed.empty()) << "the program has no page process";
    EXPECT_EQ(kept_flow_name(), name) << "what the page had written when it was killed";

    // The page loaded again, seen through the window (the driver's session went with the page
    // it drove): a notice shows in its title bar.
    const auto fresh = new_page_process(program, killed, 60s);
    ASSERT_TRUE(fresh.has_value()) << "no page was loaded again after its process was killed";
    int shown = 0;
    const auto noticed_by = Clock::now() + 60s;
    while ((shown = stripe()) < kStripe && Clock::now() < noticed_by)
        std::this_thread::sleep_for(50ms);
    kestrova::testing::capture_display((*rect)[0], (*rect)[1], (*rect)[2], (*rect)[3],
                                       artifacts_ / "page-crash-first-edit-restored.png");
    EXPECT_GE(shown, kStripe) << "the window never said that its page was loaded again";
    // Once the restored flow is drawn (its name is in the title bar), a picture to look at.
    const auto drawn_by = Clock::now() + 30s;
    std::vector<std::uint8_t> last;
    for (auto px = window_pixels(program); Clock::now() < drawn_by; px = window_pixels(program)) {
        if (!last.empty() && differing(px, last) == 0) break;
        last = std::move(px);
        std::this_thread::sleep_for(700ms);
    }
    kestrova::testing::capture_display((*rect)[0], (*rect)[1], (*rect)[2], (*rect)[3],
                                       artifacts_ / "page-crash-first-edit-drawn.png");
    // The restored page shows the name and writes the flow back as it shows it.
    EXPECT_EQ(kept_flow_name(), name) << "the restored page shows another name";
    d->quit();
}

// A page killed as soon as each new one starts: after a few ends within seconds the program ends
// by itself, as a close ends it, its children with it, saying why; the next start opens a window.
TEST_F(PageCrash, APageThatKeepsDyingEndsTheProgramAndTheNextStartOpensAWindow) {
    ASSERT_NO_FATAL_FAILURE(keep_busy());
    Started first;
    ASSERT_GT(first.pid(), 0);
    const pid_t program = first.pid();
    ASSERT_TRUE(new_page_process(program, {}, 60s).has_value()) << "the page never started";
    const auto shown_by = Clock::now() + 60s;
    while (!kestrova::testing::window_rect(program) && Clock::now() < shown_by)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(kestrova::testing::window_rect(program).has_value()) << "no window was shown";
    const auto children = kestrova::testing::descendants(program);

    // Every page process is killed as soon as its page is up, until the program ends (within a
    // bound: a loaded machine may take its time to start each new page).
    std::vector<pid_t> killed;
    const auto end = Clock::now() + 120s;
    std::optional<int> status;
    while (!status && Clock::now() < end) {
        for (pid_t p : page_processes(program)) {
            if (std::find(killed.begin(), killed.end(), p) != killed.end() || !laid_out_text(p))
                continue;
            ::kill(p, SIGKILL);
            killed.push_back(p);
        }
        status = first.wait(20ms);
    }
    ASSERT_TRUE(status.has_value()) << "the program was still running with its page killed "
                                    << killed.size() << " times; it said:\n"
                                    << first.err();
    EXPECT_EQ(*status, 0) << first.err();
    const std::string err = first.err();
    // Loaded again twice, each new page killed as soon as it was up, then no more.
    EXPECT_EQ(killed.size(), 3u);
    EXPECT_EQ(count(err, kReloaded), 2u) << err;
    EXPECT_EQ(count(err, kEnds), 1u) << err;
    EXPECT_LT(err.find(kReloaded), err.find(kEnds)) << err;
    // Its children (the engine's other processes, the sidecars) went with it.
    for (const auto& [pid, exe] : children)
        EXPECT_TRUE(kestrova::testing::wait_gone(pid, 15s)) << exe << " was left running";

    // A new start opens a window of its own, with the flow restored.
    auto d = launch();
    ASSERT_TRUE(pid_.has_value());
    EXPECT_NE(*pid_, program);
    EXPECT_TRUE(kestrova::testing::window_rect(*pid_).has_value());
    d->screenshot(artifacts_ / "page-crash-new-window.png");
    d->quit();
}

// A page process stopped with an edit still in its field, then the window closed as a window
// manager closes it: within seconds the desktop's own dialog says the window is not answering, a
// second start says so instead of "brought forward", and once the process goes on the close
// completes with every key in the autosaved flow.
TEST_F(PageCrash, AStoppedPageIsMetByTheDesktopAndACloseMeanwhileKeepsEveryKey) {
    ASSERT_NO_FATAL_FAILURE(keep_busy());
    auto d = launch();
    ASSERT_TRUE(pid_.has_value());
    const pid_t program = *pid_;
    click_name_field(*d);
    d->chord(kCtrl, "a");
    d->type("Typed before");
    ASSERT_EQ(name_field(*d), "Typed before");

    // Stopped with the text still in the field, not yet handed over nor written, then closed.
    const std::vector<pid_t> stopped = stop_pages(program);
    ASSERT_FALSE(stopped.empty()) << "the program has no page process";
    ASSERT_TRUE(kestrova::testing::close_like_window_manager(program));

    const auto dialog = hung_dialog(program, 30s);
    ASSERT_TRUE(dialog.has_value()) << "the desktop said nothing of the stopped page";
    const auto window = kestrova::testing::window_rect(program);
    ASSERT_TRUE(window.has_value());
    kestrova::testing::capture_display((*window)[0], (*window)[1], (*window)[2], (*window)[3],
                                       artifacts_ / "page-hang-1200x700-light.png");
    // Over the light theme the dialog is light.
    EXPECT_GT(lightness(dialog_colour(*dialog)), 180) << std::hex << dialog_colour(*dialog);
    EXPECT_FALSE(kestrova::testing::wait_gone(program, 0ms)) << "the close did not wait";

    Started second;
    ASSERT_GT(second.pid(), 0);
    const auto status = second.wait(40s);
    ASSERT_TRUE(status.has_value()) << "the second start was still running after 40 s";
    EXPECT_EQ(*status, 1) << second.err();
    EXPECT_EQ(second.err(), kHungAnswer);
    EXPECT_TRUE(hung_dialog(program, 0ms).has_value()) << "the dialog went with the second start";

    // The page goes on: the dialog goes by itself and the close completes with every key.
    resume(stopped);
    EXPECT_TRUE(kestrova::testing::wait_gone(program, 60s))
        << "the program was still running 60 s after its page went on";
    EXPECT_EQ(kept_name("agent-1"), "Typed before");
    d->quit();
}

// Keys typed on the keyboard into a page whose process has stopped, then its own close button
// clicked at once, before the desktop has said anything: the engine holds the keys and the click
// until the process goes on and may hand the page the click first, and the close still waits
// until the page has had every key and written them all.
TEST_F(PageCrash, KeysTypedIntoAStoppedPageBeforeItsCloseButtonAreAllKept) {
    ASSERT_NO_FATAL_FAILURE(keep_busy());
    auto d = launch();
    ASSERT_TRUE(pid_.has_value());
    const pid_t program = *pid_;
    click_name_field(*d);
    d->js(std::string("document.querySelector('") + kNameField + "').select()");
    // Every key from the keyboard, as the user types them.
    ASSERT_TRUE(kestrova::testing::type_in_window(program, "before "));
    const auto typed_before = Clock::now() + 10s;
    while (name_field(*d) != "before " && Clock::now() < typed_before)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(name_field(*d), "before ");
    const auto close_button = d->centre(".titlebar button.close");

    const std::vector<pid_t> stopped = stop_pages(program);
    ASSERT_FALSE(stopped.empty()) << "the program has no page process";
    const std::string typed = "keys typed while it was stopped";
    ASSERT_TRUE(kestrova::testing::type_in_window(program, typed));
    ASSERT_TRUE(kestrova::testing::click_in_window(program, close_button, 0ms));
    std::this_thread::sleep_for(1s);
    resume(stopped);
    EXPECT_TRUE(kestrova::testing::wait_gone(program, 60s))
        << "the program was still running 60 s after its close button was clicked";
    EXPECT_EQ(kept_name("agent-1"), "before " + typed);
    d->quit();
}

// Twelve keys typed into Name on the real keyboard, the page's process stopped 0 to 100 ms after
// the last one, and its own close button clicked during the hang, beside twice as many busy
// processes as processors: keys the engine still held for the page when it stopped reach it
// before the click once it goes on, and all twelve are saved.
TEST_F(PageCrash, TwelveKeysTypedJustBeforeAHangAreAllSavedThroughItsCloseButton) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    ASSERT_NO_FATAL_FAILURE(keep_busy(2 * cores));
    const std::string typed = "kajrilngelzt";
    for (const auto after : {0ms, 50ms, 100ms}) {
        SCOPED_TRACE("stopped " + std::to_string(after.count()) + " ms after the last key");
        keep_canvas(canvas());
        auto d = launch();
        ASSERT_TRUE(pid_.has_value());
        const pid_t program = *pid_;
        click_name_field(*d);
        d->js(std::string("document.querySelector('") + kNameField + "').select()");
        const auto close_button = d->centre(".titlebar button.close");
        ASSERT_TRUE(kestrova::testing::type_in_window(program, typed));
        std::this_thread::sleep_for(after);
        const std::vector<pid_t> stopped = stop_pages(program);
        ASSERT_FALSE(stopped.empty()) << "the program has no page process";
        ASSERT_TRUE(kestrova::testing::click_in_window(program, close_button, 0ms));
        std::this_thread::sleep_for(1s);
        resume(stopped);
        EXPECT_TRUE(kestrova::testing::wait_gone(program, 60s))
            << "the program was still running 60 s after its close button was clicked";
        EXPECT_EQ(kept_name("agent-1"), typed);
        d->quit();
        d.reset();
        driver_.stop();
        kestrova::testing::end_programs(KESTROVA_DESKTOP_BINARY, home_);
        pid_.reset();
        start_driver();
    }
}

// The dialog's own choices, clicked with the real pointer at 800x560 in the dark theme: Reload
// ends the stopped process and loads the page again with the flow as last saved; Close, asked of
// the new page stopped in turn, ends the program and its stopped process.
TEST_F(PageCrash, TheDialogsChoicesReloadThePageOrEndTheProgram) {
    ASSERT_NO_FATAL_FAILURE(keep_busy());
    auto d = launch();
    ASSERT_TRUE(pid_.has_value());
    const pid_t program = *pid_;
    d->call("POST", "window/rect", {{"width", 800}, {"height", 560}});
    d->wait_for("the small window", "return innerWidth === 800 && innerHeight === 560");
    d->click("button[aria-label=\"Switch theme\"]");
    d->wait_for("the dark theme", "return document.documentElement.dataset.theme === 'dark'");
    const auto pane = d->centre(".react-flow__pane");

    std::vector<pid_t> stopped = stop_pages(program);
    ASSERT_FALSE(stopped.empty());
    // A click the stopped page cannot take has the engine find it not answering.
    ASSERT_TRUE(kestrova::testing::click_in_window(program, pane));
    auto dialog = hung_dialog(program, 30s);
    ASSERT_TRUE(dialog.has_value()) << "the desktop said nothing of the stopped page";
    const auto window = kestrova::testing::window_rect(program);
    ASSERT_TRUE(window.has_value());
    kestrova::testing::capture_display((*window)[0], (*window)[1], (*window)[2], (*window)[3],
                                       artifacts_ / "page-hang-800x560-dark.png");
    screenshot_screen(*dialog, "page-hang-dialog.png");
    // Over the dark theme the dialog is dark, and its text light.
    const auto drawn = dialog_pixels(*dialog);
    EXPECT_LT(lightness(black_and_most(drawn).second), 80)
        << std::hex << black_and_most(drawn).second;
    EXPECT_GT(share_lighter_than(drawn, 180), 0.005) << "no light text on the dark dialog";

    kestrova::testing::click_screen(choice(*dialog, 1).first, choice(*dialog, 1).second);
    for (pid_t p : stopped)
        EXPECT_TRUE(kestrova::testing::wait_gone(p, 30s)) << "the stopped page was left";
    const auto fresh = new_page_process(program, stopped, 60s);
    ASSERT_TRUE(fresh.has_value()) << "no page was loaded again";
    EXPECT_FALSE(hung_dialog(program, 0ms).has_value()) << "the dialog stayed";
    const auto drawn_by = Clock::now() + 60s;
    while (!laid_out_text(*fresh) && Clock::now() < drawn_by) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(laid_out_text(*fresh)) << "the new page was never drawn";
    EXPECT_FALSE(kestrova::testing::wait_gone(program, 0ms));

    stopped = stop_pages(program);
    ASSERT_TRUE(kestrova::testing::click_in_window(program, pane));
    dialog = hung_dialog(program, 30s);
    ASSERT_TRUE(dialog.has_value()) << "the desktop said nothing of the new page stopped";
    kestrova::testing::click_screen(choice(*dialog, 2).first, choice(*dialog, 2).second);
    EXPECT_TRUE(kestrova::testing::wait_gone(program, 30s))
        << "the program was still running 30 s after Close was chosen";
    for (pid_t p : stopped)
        EXPECT_TRUE(kestrova::testing::wait_gone(p, 30s)) << "the stopped page was left";
    d->quit();
}

// From the moment the window is mapped until its page has drawn, it shows the page's background:
// the light one on a first start, the dark one after the theme was switched to dark.
TEST_F(PageCrash, TheFirstFramesAreThePagesBackgroundNotBlack) {
    ASSERT_NO_FATAL_FAILURE(keep_busy());
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        if (dark) {
            auto d = launch();
            d->click("button[aria-label=\"Switch theme\"]");
            d->wait_for("the dark theme",
                        "return document.documentElement.dataset.theme === 'dark'");
            ASSERT_TRUE(
                kestrova::testing::click_in_window(*pid_, d->centre(".titlebar button.close")));
            ASSERT_TRUE(kestrova::testing::wait_gone(*pid_, 30s));
            d->quit();
        }
        Started first;
        ASSERT_GT(first.pid(), 0);
        const pid_t program = first.pid();
        std::optional<std::array<int, 4>> rect;
        const auto mapped_by = Clock::now() + 60s;
        while (!(rect = kestrova::testing::window_rect(program)) && Clock::now() < mapped_by)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(rect.has_value()) << "no window was shown";
        // Pictures from the map on, until the page has drawn text or 3 s have passed.
        std::vector<std::pair<double, std::uint32_t>> seen;
        bool kept = false;
        const auto until = Clock::now() + 3s;
        while (Clock::now() < until) {
            const auto px =
                kestrova::testing::capture_screen((*rect)[0], (*rect)[1], (*rect)[2], (*rect)[3]);
            if (px.empty()) continue;
            seen.push_back(black_and_most(px));
            if (!kept) {
                kestrova::testing::capture_display(
                    (*rect)[0], (*rect)[1], (*rect)[2], (*rect)[3],
                    artifacts_ /
                        (std::string("first-frame-") + (dark ? "dark" : "light") + ".png"));
                kept = true;
            }
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_FALSE(seen.empty());
        const std::uint32_t want = dark ? 0x14181f : 0xf6f7f9;
        EXPECT_EQ(seen.front().second, want) << std::hex << seen.front().second;
        for (std::size_t i = 0; i < seen.size(); ++i)
            EXPECT_LT(seen[i].first, 0.02) << "picture " << i << " of " << seen.size() << " is "
                                           << seen[i].first * 100 << "% black";
        ::kill(program, SIGTERM);
        EXPECT_TRUE(first.wait(30s).has_value());
    }
}

}  // namespace
