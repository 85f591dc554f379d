/*
 * Drives a program under test from outside, finding its processes through /proc and its windows
 * through X11. A process is matched by executable and HOME, and its pid then leads to its windows
 * through their _NET_WM_PID property. Functions that act on one window take the largest one shown,
 * and coordinates given within a window are turned into screen coordinates before fake input is
 * sent. Apart from CoverWindow, which keeps its connection, each X11 call opens its own display
 * and drops it on return, so requests are synced first. Without a display, the calls report
 * failure or an empty result, or do nothing.
 */
#include "testing/program_window.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace kestrova::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace {

// Reads until the end of the stream rather than by size, since files under /proc report a size of
// 0. A file that cannot be opened gives an empty string, which wait_gone takes to mean that the
// process has ended.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Looks through the NUL-separated entries of the process's environment. An entry must equal
// "HOME=" plus `home` in full, so /tmp/a does not match a process whose HOME is /tmp/ab. An
// unreadable environment counts as no match.
bool has_home(pid_t pid, const std::string& home) {
    const std::string env = read_file("/proc/" + std::to_string(pid) + "/environ");
    const std::string wanted = "HOME=" + home;
    for (std::size_t at = 0; at < env.size();) {
        const std::size_t end = env.find('\0', at);
        const std::size_t stop = end == std::string::npos ? env.size() : end;
        if (env.compare(at, stop - at, wanted) == 0) return true;
        // Steps over the NUL. With "A=1" first, the NUL is at 3 and the next entry starts at 4;
        // after a last entry without a NUL this passes the end and stops the loop.
        at = stop + 1;
    }
    return false;
}

// Each process's id with the path of its executable.
std::vector<std::pair<pid_t, fs::path>> processes() {
    std::vector<std::pair<pid_t, fs::path>> out;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
    if (!dir) return out;
    while (dirent* e = ::readdir(dir.get())) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Keeps entries that are numbers from start to end; names such as "self" or "meminfo" are
        // not processes.
        if (end == e->d_name || *end != '\0') continue;
        std::error_code ec;
        const fs::path exe = fs::read_symlink(fs::path("/proc") / e->d_name / "exe", ec);
        // The link cannot be read for kernel threads, for processes that have just ended or for
        // those of other users, so these are left out.
        if (!ec) out.emplace_back(static_cast<pid_t>(pid), exe);
    }
    return out;
}

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;

// A window of the program may go between being listed and being looked at (a dialog closed, a
// window destroyed): the error that makes is not the test's, and must not end it.
int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

// The error handler belongs to the whole process, not to this connection, and stays set after the
// display is closed. The pointer is null when no display can be opened.
DisplayPtr open_display() {
    XSetErrorHandler(&ignore_x_error);
    return DisplayPtr(XOpenDisplay(nullptr), &XCloseDisplay);
}

// The value of a property holding a single 32-bit cardinal, or nothing if the property is absent
// or of another type. An empty result never equals a pid, so windows without _NET_WM_PID drop out
// of the callers' filters.
std::optional<unsigned long> cardinal(Display* dpy, Window w, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> out;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr && format == 32 && count == 1) {
        // Xlib hands back format 32 items as longs, even where a long has 64 bits, so the data
        // must be read as unsigned long and not as a 32-bit integer.
        out = *reinterpret_cast<unsigned long*>(data);
    }
    if (data != nullptr) XFree(data);
    return out;
}

// The shown top-level windows that `keep` accepts, largest first. Without a window manager the
// toolkit's windows are the root's own children.
std::vector<Window> shown_windows(Display* dpy, const std::function<bool(Window)>& keep) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    std::vector<std::pair<long, Window>> found;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) {
            XWindowAttributes a{};
            // A window destroyed since the listing fails here and is skipped, as is one that is
            // not mapped.
            if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
            if (keep(children[i]))
                found.emplace_back(static_cast<long>(a.width) * a.height, children[i]);
        }
    }
    if (children != nullptr) XFree(children);
    // Pairs compare by area first: 800x600 (480000) comes before 200x100 (20000). Equal areas fall
    // back to the window id, which keeps the order definite.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a > b; });
    std::vector<Window> out;
    for (const auto& [area, w] : found) out.push_back(w);
    return out;
}

// The running processes of `binary` whose HOME is `home`.
std::vector<pid_t> programs(const fs::path& binary, const fs::path& home) {
    std::error_code ec;
    // The exe links in /proc hold resolved paths, so symbolic links in `binary` must be resolved
    // before the two can be equal.
    const fs::path wanted = fs::weakly_canonical(binary, ec);
    std::vector<pid_t> out;
    for (const auto& [pid, exe] : processes()) {
        // A limit of zero makes wait_gone look once without sleeping, which leaves out processes
        // that have already ended.
        if (exe == wanted && has_home(pid, home.string()) && !wait_gone(pid, 0ms))
            out.push_back(pid);
    }
    return out;
}

}  // namespace

// Looks at least once, even with a limit of zero, then every 50 ms until the limit. If several
// processes match, the first one listed is given.
std::optional<pid_t> find_program(const fs::path& binary, const fs::path& home,
                                  std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
        if (auto found = programs(binary, home); !found.empty()) return found.front();
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
}

// Kills the matching processes one at a time, waiting up to five seconds for each to end before
// going on to the next.
void end_programs(const fs::path& binary, const fs::path& home) {
    for (pid_t pid : programs(binary, home)) {
        ::kill(pid, SIGKILL);
        wait_gone(pid, 5s);
    }
}

// Works for any process, not just a child, because it reads /proc and reaps nothing: a zombie
// counts as gone, though its parent must still collect it. The state is checked before the
// deadline, so a limit of zero is a single look.
bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // The name in parentheses may itself hold spaces and parentheses, so the last one is what
        // counts. In "12 (a) b) S 1" it is at 8, and the state letter at 8 + 2 = 10.
        const std::size_t paren = stat.rfind(')');
        if (stat.empty() || paren == std::string::npos || paren + 2 >= stat.size()) return true;
        const char state = stat[paren + 2];
        if (state == 'Z' || state == 'X') return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// Asks the program to close, as the close button of a window frame would, so it can still refuse
// or show a dialog. True means the request was sent, not that the window has gone; wait_gone can
// tell whether the process ended.
bool close_like_window_manager(pid_t pid) {
    DisplayPtr dpy = open_display();
    if (!dpy) return false;
    auto mine = shown_windows(dpy.get(), [&](Window w) {
        return cardinal(dpy.get(), w, "_NET_WM_PID") == static_cast<unsigned long>(pid);
    });
    if (mine.empty()) return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = mine.front();
    ev.xclient.message_type = XInternAtom(dpy.get(), "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy.get(), "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window, whatever
    // events it selected.
    XSendEvent(dpy.get(), mine.front(), False, NoEventMask, &ev);
    XSync(dpy.get(), False);
    return true;
}

// The position on the screen and the size of the program's largest window, as x, y, width, height.
std::optional<std::array<int, 4>> window_rect(pid_t pid) {
    DisplayPtr dpy = open_display();
    if (!dpy) return std::nullopt;
    auto mine = shown_windows(dpy.get(), [&](Window w) {
        return cardinal(dpy.get(), w, "_NET_WM_PID") == static_cast<unsigned long>(pid);
    });
    if (mine.empty()) return std::nullopt;
    XWindowAttributes a{};
    XGetWindowAttributes(dpy.get(), mine.front(), &a);
    int x = 0, y = 0;
    Window child = 0;
    // Translating the window's own (0, 0) to the root gives the corner of its content, the origin
    // that click_in_window and move_in_window count from.
    XTranslateCoordinates(dpy.get(), mine.front(), DefaultRootWindow(dpy.get()), 0, 0, &x, &y,
                          &child);
    return std::array<int, 4>{x, y, a.width, a.height};
}

// Compares the program's largest window with `other` by their places among the root's children.
// Gives nothing if either is not found there, so `other` must itself be a top-level window.
std::optional<bool> stacked_above(pid_t pid, unsigned long other) {
    DisplayPtr dpy = open_display();
    if (!dpy) return std::nullopt;
    auto mine = shown_windows(dpy.get(), [&](Window w) {
        return cardinal(dpy.get(), w, "_NET_WM_PID") == static_cast<unsigned long>(pid);
    });
    if (mine.empty()) return std::nullopt;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    std::optional<unsigned int> at_mine, at_other;
    // The root's children come bottom first.
    if (XQueryTree(dpy.get(), DefaultRootWindow(dpy.get()), &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) {
            if (children[i] == mine.front()) at_mine = i;
            if (children[i] == other) at_other = i;
        }
    }
    if (children != nullptr) XFree(children);
    if (!at_mine || !at_other) return std::nullopt;
    // A higher index is nearer the top: mine at 5 and the other at 3 gives true.
    return *at_mine > *at_other;
}

// The box is x, y, width, height, the form window_rect gives. The connection is kept in the object
// because the server destroys a client's windows when its connection closes.
CoverWindow::CoverWindow(std::array<int, 4> box) {
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) return;
    display_ = dpy;
    const int screen = DefaultScreen(dpy);
    window_ = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), box[0], box[1],
                                  static_cast<unsigned>(box[2]), static_cast<unsigned>(box[3]), 0,
                                  BlackPixel(dpy, screen), WhitePixel(dpy, screen));
    XMapRaised(dpy, window_);
    // Waits until the server has handled the requests, so the window is mapped on top when the
    // constructor returns.
    XSync(dpy, False);
}

CoverWindow::~CoverWindow() {
    auto* dpy = static_cast<Display*>(display_);
    if (dpy == nullptr) return;
    if (window_ != 0) XDestroyWindow(dpy, window_);
    XCloseDisplay(dpy);
}

void move_screen(int x, int y) {
    DisplayPtr dpy = open_display();
    if (!dpy) return;
    // Screen -1 means the screen the pointer is on now.
    XTestFakeMotionEvent(dpy.get(), -1, x, y, CurrentTime);
    XSync(dpy.get(), False);
}

bool move_in_window(pid_t pid, std::pair<int, int> at) {
    const auto window = window_rect(pid);
    if (!window) return false;
    // A window at (100, 50) and an offset of (10, 20) move the pointer to (110, 70).
    move_screen((*window)[0] + at.first, (*window)[1] + at.second);
    return true;
}

// Presses and releases the left button at a point of the screen. `settle` is the time the pointer
// rests there before the press, for a program that must react to the hover first.
void click_screen(int x, int y, std::chrono::milliseconds settle) {
    DisplayPtr dpy = open_display();
    if (!dpy) return;
    XTestFakeMotionEvent(dpy.get(), -1, x, y, CurrentTime);
    if (settle.count() > 0) {
        // Without this the motion could sit in Xlib's buffer during the sleep and reach the server
        // only along with the press.
        XSync(dpy.get(), False);
        std::this_thread::sleep_for(settle);
    }
    XTestFakeButtonEvent(dpy.get(), 1, True, CurrentTime);
    XSync(dpy.get(), False);
    std::this_thread::sleep_for(30ms);
    XTestFakeButtonEvent(dpy.get(), 1, False, CurrentTime);
    XSync(dpy.get(), False);
}

bool click_in_window(pid_t pid, std::pair<int, int> at, std::chrono::milliseconds settle) {
    const auto window = window_rect(pid);
    if (!window) return false;
    click_screen((*window)[0] + at.first, (*window)[1] + at.second, settle);
    return true;
}

namespace {

// The key symbol of a character as a US keyboard types it.
KeySym symbol_of(char c) {
    switch (c) {
        case ' ':
            return XK_space;
        case ':':
            return XK_colon;
        case '.':
            return XK_period;
        case '-':
            return XK_minus;
        case '_':
            return XK_underscore;
        case '/':
            return XK_slash;
        default:
            // Keysym names of letters and digits are the characters themselves, but punctuation
            // has names such as "colon", hence the cases above. A character that is no such name,
            // a comma for instance, gives NoSymbol.
            return XStringToKeysym(std::string(1, c).c_str());
    }
}

}  // namespace

// Types the text key by key, taking about `per_key` for each. Returns false at the first character
// that has no key; those before it have already been typed.
bool type_in_window(pid_t pid, const std::string& text, std::chrono::milliseconds per_key) {
    DisplayPtr dpy = open_display();
    if (!dpy) return false;
    auto mine = shown_windows(dpy.get(), [&](Window w) {
        return cardinal(dpy.get(), w, "_NET_WM_PID") == static_cast<unsigned long>(pid);
    });
    if (mine.empty()) return false;
    // The keyboard goes to the window, as a click on it gives it the keyboard.
    XSetInputFocus(dpy.get(), mine.front(), RevertToParent, CurrentTime);
    XSync(dpy.get(), False);
    const KeyCode shift = XKeysymToKeycode(dpy.get(), XK_Shift_L);
    // The key is held for this half and released for the rest, so an odd value loses nothing: 25
    // ms is 12 held and 13 released.
    const auto pause = per_key / 2;
    for (const char c : text) {
        const KeySym sym = symbol_of(c);
        const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy.get(), sym);
        if (code == 0) return false;
        // A character on the upper level of its key (a colon, an underscore, a capital) is typed
        // with Shift held.
        const bool shifted = XkbKeycodeToKeysym(dpy.get(), code, 0, 0) != sym;
        // Shift goes down before the key and comes up after it, so that both the press and the
        // release of the key happen with Shift held.
        if (shifted) XTestFakeKeyEvent(dpy.get(), shift, True, CurrentTime);
        XTestFakeKeyEvent(dpy.get(), code, True, CurrentTime);
        XSync(dpy.get(), False);
        std::this_thread::sleep_for(pause);
        XTestFakeKeyEvent(dpy.get(), code, False, CurrentTime);
        if (shifted) XTestFakeKeyEvent(dpy.get(), shift, False, CurrentTime);
        XSync(dpy.get(), False);
        std::this_thread::sleep_for(per_key - pause);
    }
    return true;
}

// The program's windows, largest first, each with its title and its place on the screen. A window
// without a name keeps an empty title.
std::vector<ShownWindow> shown_windows(pid_t pid) {
    std::vector<ShownWindow> out;
    DisplayPtr dpy = open_display();
    if (!dpy) return out;
    for (Window w : shown_windows(dpy.get(), [&](Window w) {
             return cardinal(dpy.get(), w, "_NET_WM_PID") == static_cast<unsigned long>(pid);
         })) {
        ShownWindow shown;
        XTextProperty name{};
        if (XGetWMName(dpy.get(), w, &name) && name.value != nullptr) {
            // The length comes from the property, and the bytes are copied in whatever encoding
            // the program set.
            shown.title.assign(reinterpret_cast<const char*>(name.value), name.nitems);
            XFree(name.value);
        }
        XWindowAttributes a{};
        XGetWindowAttributes(dpy.get(), w, &a);
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(dpy.get(), w, DefaultRootWindow(dpy.get()), 0, 0, &x, &y, &child);
        shown.rect = {x, y, a.width, a.height};
        out.push_back(std::move(shown));
    }
    return out;
}

// The running processes below `pid`, at any depth, without `pid` itself. It is built from one pass
// over /proc; a process whose own parent has ended has been given a new parent and is no longer
// found through the old one.
std::vector<std::pair<pid_t, fs::path>> descendants(pid_t pid) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // (process, its parent)
    std::vector<std::pair<pid_t, fs::path>> all = processes();
    for (const auto& [p, exe] : all) {
        const std::string stat = read_file("/proc/" + std::to_string(p) + "/stat");
        const std::size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        // Reading starts after the name's closing parenthesis, where the state and the parent's id
        // come first.
        if (std::sscanf(stat.c_str() + paren + 1, " %c %ld", &state, &parent) != 2) continue;
        if (state != 'Z' && state != 'X') parents.emplace_back(p, static_cast<pid_t>(parent));
    }
    std::vector<pid_t> found{pid};
    // `found` grows while it is walked, so the loop goes by index: push_back may move the elements
    // and would break iterators. With 20 a child of 10 and 30 a child of 20, starting at 10 it
    // becomes 10, 20, then 10, 20, 30.
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (const auto& [p, parent] : parents)
            if (parent == found[i]) found.push_back(p);
    }
    std::vector<std::pair<pid_t, fs::path>> out;
    for (const auto& [p, exe] : all) {
        if (p != pid && std::find(found.begin(), found.end(), p) != found.end())
            out.emplace_back(p, exe);
    }
    return out;
}

}  // namespace kestrova::testing
