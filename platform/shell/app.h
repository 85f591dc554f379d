#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/acl.h"
#include "platform/shell/asset_table.h"
#include "platform/shell/ipc.h"

// The window shell over GTK 3 and WebKitGTK 4.1: windows with a web view each, the event loop on
// the main thread, the embedded UI served on kestrova://localhost, IPC calls from the page (JSON or
// raw bodies, replies as JSON, raw bytes or a rejection), events and per-call channels pushed to
// the page.
namespace kestrova::platform::shell {

struct Context {
    const AssetTable* assets = nullptr;
    Authority authority;
    // Installed in this order into every page, after the shell's own bootstrap.
    std::vector<std::string> global_scripts;
    std::string product_name;
    std::string version;
    std::string identifier;  // names the web view's data folder
    // Raw 8-bit RGBA of the default window icon (square, side given below).
    std::vector<uint8_t> default_icon_rgba;
    int default_icon_side = 0;
    // Where the web view keeps its data; empty: <XDG_DATA_HOME or ~/.local/share>/<identifier>.
    std::string data_dir;
    // The most bytes the body of a call to the named command may hold, or none for no cap. A
    // body past it is read no further than one byte beyond it, and the call is rejected with
    // "the body of <command> is larger than <cap>".
    std::function<std::optional<std::uint64_t>(std::string_view command)> body_cap;
};

struct WindowOptions {
    std::string label = "main";
    std::string path = "index.html";  // page on the shell's origin
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<std::pair<int, int>> min_size;
    bool resizable = true;
    bool maximized = false;
    bool centered = false;
    bool transparent = false;
    bool decorations = true;
    // Added for the top frame only, at document start, after the global scripts; added even when
    // empty.
    std::optional<std::string> initialization_script;
    // The page's background in its light and dark themes (0xRRGGBB). When set, the window and its
    // web view are painted with it from the first frame, before the page has drawn anything: the
    // colour the page itself last reported, else the theme the desktop prefers.
    struct Background {
        uint32_t light = 0;
        uint32_t dark = 0;
    };
    std::optional<Background> background;
    // The page says when it shows what the user acts on (the bridge's `shown`, again after every
    // load); until then the window drops the user's clicks, keys and wheel turns, which would
    // otherwise be carried out on whatever the page shows later.
    bool input_once_shown = false;
};

class AppCore;

// A cheap, copyable handle to the running application; the marked operations are safe from any
// thread.
class AppHandle {
  public:
    AppHandle() = default;
    explicit AppHandle(std::weak_ptr<AppCore> core) : core_(std::move(core)) {}

    // Any thread. Sends the event to every page; false when the application is gone.
    bool emit(std::string_view event, const nlohmann::json& payload) const;
    // The same for a payload whose keys keep their order.
    bool emit(std::string_view event, const nlohmann::ordered_json& payload) const;
    // Any thread. Runs `step` on the main thread (at once when called there); an error when the
    // event loop can no longer be reached.
    [[nodiscard]] std::expected<void, std::string> run_on_main(std::function<void()> step) const;
    // Any thread. Ends the event loop once every page has written what it has pending. A page
    // that answers has a bounded moment for it; one whose process has stopped answering holds the
    // end until it answers again or the user chooses, in the window's word about it, to end it.
    void exit() const;
    // Any thread. Marks the application for a restart and ends the event loop as exit() does;
    // whoever ran the loop starts the program anew after its clean-up. False when the application
    // is gone.
    bool request_restart() const;

    // Main thread only.
    [[nodiscard]] std::expected<void, std::string> create_window(
        const WindowOptions& options) const;
    WebKitWebView* webview(std::string_view label) const;
    GtkWindow* gtk_window(std::string_view label) const;
    // Brings the window forward: shown, raised and given the focus. A launcher's `startup_id`
    // (may be empty) carries the time of the user's action, without which a window manager may
    // refuse the focus. False when the program is ending; true also when the window is not made
    // yet, since it opens in front.
    bool present(std::string_view label, const std::string& startup_id) const;
    // The same once the window's page is shown: at once, or, while a page whose process ended is
    // loaded again, when it is back. `done` is told whether the window was brought forward (false:
    // the program is ending, also when it starts ending or the window goes while the page loads).
    void present_when_shown(std::string_view label, const std::string& startup_id,
                            std::function<void(bool)> done) const;
    // Whether the window's page answers: at once false when its process is known not to, else
    // once the page has answered (true) or the web engine has found its process not answering
    // (false). A page that does not answer has the window's word about it shown in front, with
    // the user's choices. Main thread.
    void when_answering(std::string_view label, std::function<void(bool)> done) const;

  private:
    std::weak_ptr<AppCore> core_;
};

using SetupHook = std::function<std::expected<void, std::string>(const AppHandle&)>;

// True when the environment asks for a window that a WebDriver session may drive
// (KESTROVA_TEST_AUTOMATION=1). Only the end-to-end tests set it.
bool automation_requested();

class App {
  public:
    // Initialises GTK (an error when no display can be opened) and the web context.
    [[nodiscard]] static std::expected<App, std::string> build(Context context,
                                                               InvokeHandler handler,
                                                               SetupHook setup);

    App(App&&) noexcept;
    App& operator=(App&&) noexcept;
    ~App();

    // Runs the event loop until exit() or until the last window closes; SIGTERM meanwhile ends
    // it as exit() does, and a second SIGTERM while that waits on a page not answering ends it
    // without the page. The setup hook runs on the loop's first idle turn; its error
    // ends the loop and is returned.
    [[nodiscard]] std::expected<void, std::string> run();
    // For tests that drive the loop themselves: schedules the setup hook, then each call runs one
    // iteration. Returns the setup error once, if any.
    void start();
    bool iterate(bool may_block);
    std::optional<std::string> setup_error() const;
    bool running() const;
    // Whether a restart was requested (before or after the loop ended).
    bool restart_requested() const;

    AppHandle handle() const;

  private:
    explicit App(std::shared_ptr<AppCore> core);
    std::shared_ptr<AppCore> core_;
};

// Version of the window shell itself, answered by the app plugin.
inline constexpr std::string_view kShellVersion = "1.0.0";

}  // namespace kestrova::platform::shell
