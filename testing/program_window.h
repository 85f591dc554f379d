#pragma once

// The program a window test started, seen from outside as the desktop sees it: its process (so a
// test can end it with a signal and wait for it to be gone), its window on the X display (closed
// the way a window manager closes it, clicked with the real pointer). Its pixels on the screen
// are read with testing/display_capture.h.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::testing {

// The running process of `binary` whose HOME is `home`, once there is one (waits up to `limit`).
std::optional<pid_t> find_program(const std::filesystem::path& binary,
                                  const std::filesystem::path& home,
                                  std::chrono::milliseconds limit = std::chrono::seconds{20});

// Ends (SIGKILL) every running process of `binary` whose HOME is `home`: what a failed test left
// behind, so the next test finds only its own program.
void end_programs(const std::filesystem::path& binary, const std::filesystem::path& home);

// Waits until the process has ended (gone, or a zombie its parent has not reaped yet); false when
// it is still running after `limit`.
bool wait_gone(pid_t pid, std::chrono::milliseconds limit);

// Sends the top-level window of `pid` on $DISPLAY what a window manager sends when its close
// button or Alt+F4 is used (WM_DELETE_WINDOW). False when no such window was found.
bool close_like_window_manager(pid_t pid);

// Where the largest shown top-level window of `pid` lies on the screen: x, y, width, height.
std::optional<std::array<int, 4>> window_rect(pid_t pid);

// Whether the top-level window of `pid` lies above the window `other` in the screen's stacking
// order (without a window manager both are the root's own children); none when either is not
// shown.
std::optional<bool> stacked_above(pid_t pid, unsigned long other);

// A plain window of the test's own over a box of the screen (x, y, width, height), as another
// program's window would lie over the program's: shown on top when made, gone with this object.
class CoverWindow {
  public:
    explicit CoverWindow(std::array<int, 4> box);
    CoverWindow(const CoverWindow&) = delete;
    CoverWindow& operator=(const CoverWindow&) = delete;
    ~CoverWindow();

    // The X window, or 0 when it could not be made.
    unsigned long id() const { return window_; }

  private:
    void* display_ = nullptr;
    unsigned long window_ = 0;
};

// The real pointer moved to a point of the screen, or of the window of `pid` (in its own pixels;
// false when the window is not found), with no button pressed: it rests there, as a hand on the
// mouse does.
void move_screen(int x, int y);
bool move_in_window(pid_t pid, std::pair<int, int> at);

// A click of the first mouse button at a point of the screen, as real input, pressed `settle`
// after the pointer arrived there (0: as a hand that moves and clicks in one go).
void click_screen(int x, int y, std::chrono::milliseconds settle = std::chrono::milliseconds{50});

// The same at a point of the window of `pid`, in the window's own pixels (the page's viewport
// coordinates in a frameless window); false when the window is not found. Unlike a click through
// the driver, it stays a plain click when the page goes away in the middle of it.
bool click_in_window(pid_t pid, std::pair<int, int> at,
                     std::chrono::milliseconds settle = std::chrono::milliseconds{50});

// `text` (letters, digits, spaces and the punctuation of a US keyboard) typed on the keyboard, as
// real input, into the window of `pid`, which is given the keyboard first, one key every
// `per_key`; false when the window is not found or a character has no key.
bool type_in_window(pid_t pid, const std::string& text,
                    std::chrono::milliseconds per_key = std::chrono::milliseconds{30});

// A shown top-level window of `pid`: its title and where it lies (x, y, width, height).
struct ShownWindow {
    std::string title;
    std::array<int, 4> rect{};
};
// Every shown top-level window of `pid` (its dialogs among them), largest first.
std::vector<ShownWindow> shown_windows(pid_t pid);

// The running descendants of `pid` (children, their children, ...) with the path of each one's
// executable: the web engine's processes, the sidecars.
std::vector<std::pair<pid_t, std::filesystem::path>> descendants(pid_t pid);

}  // namespace kestrova::testing
