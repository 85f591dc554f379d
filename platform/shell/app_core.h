#pragma once

// The state that the window shell's parts share: the application core, its windows, the outbox
// to the pages, and the helpers for answering a request of the shell's scheme. Only the shell's
// own sources include this header; callers use app.h.

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "platform/shell/app.h"
#include "platform/shell/call_order.h"

namespace kestrova::platform::shell {

// --- answering a request of the shell's scheme ---

// Releases a GObject on the main thread, whichever thread drops the last reference.
struct MainThreadUnref {
    void operator()(gpointer obj) const;
};
using RequestRef = std::shared_ptr<WebKitURISchemeRequest>;

// Keeps the request alive until its answer is given, possibly on another thread.
RequestRef hold_request(WebKitURISchemeRequest* req);

// Main thread. Answers the request with `body` and the given headers.
void finish_bytes(WebKitURISchemeRequest* req, int status, const char* reason,
                  const std::string& content_type, std::string body, const Headers& headers);

// --- the IPC key of a window ---

// 32 bytes from the OS random source, as 64 hexadecimal digits.
[[nodiscard]] std::expected<std::string, std::string> new_ipc_key();

// --- page events ---

// Every message for a page is one item of a batch, the JSON text of [kind, key, payload].
// The event `event` whose payload has the JSON text `payload_json`.
std::string event_item(std::string_view event, std::string_view payload_json);
// A message `json_text` for the page's channel `id`.
std::string channel_item(uint64_t id, std::string_view json_text);

class PageTarget;
struct WindowRec;

// Forgets the close a window's page was asked about: the bound and the asking call end
// (window_close.cpp).
void drop_close_ask(WindowRec& w);

struct WindowRec {
    std::string label;
    // Sent by the shell's bootstrap with every IPC call of this window's page; see handle_ipc.
    std::string ipc_key;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string uri;  // the page the window shows
    std::shared_ptr<PageTarget> page;
    bool maximized = false;
    bool fullscreen = false;
    bool minimized = false;
    bool focused = false;
    int width = 0;
    int height = 0;
    // A close the page was asked about and has not answered (see AppCore::ask_close): its
    // number (0 when none), whether the window goes whatever the answer, the bound on the wait
    // and the asking call.
    uint64_t close_asked = 0;
    bool close_forced = false;
    guint close_timer = 0;
    GCancellable* close_call = nullptr;
    // The keys handed to the page's engine since the page was loaded, and, while a close waits
    // for the page to be given those still on their way, until when it waits, how many the page
    // had taken when it last answered, and the timer of the next ask.
    uint64_t keys_sent = 0;
    // The last key presses and releases handed over (their kind, time and key), since the engine
    // hands a key the page left unhandled back to the toolkit, which delivers it to the view a
    // second time.
    std::deque<std::tuple<GdkEventType, guint32, guint16>> keys_passed;
    std::optional<std::chrono::steady_clock::time_point> keys_wait_until;
    uint64_t keys_seen_last = 0;
    guint keys_timer = 0;
    // The page's web process ended and the page has not been shown again yet (see
    // AppCore::page_ended): set when it ends, cleared when the page loaded in its place has
    // finished loading. `reloading` holds from the end until that load is asked for, so the end
    // of the load the ended process left half-done is not taken for the new page.
    bool page_lost = false;
    bool reloading = false;
    // To tell a page that comes back from one that keeps ending: how many times in a row its
    // process ended before the page loaded in its place had been shown for long, and when the
    // last such page was shown.
    int page_ends = 0;
    std::chrono::steady_clock::time_point page_back_at;
    // Waiting for the page to be shown again; each is told whether it was (false: the program
    // is ending or the window went).
    std::vector<std::function<void(bool)>> on_page_back;
    // Whether the page's web process answers, as the web engine last reported it (see
    // page_hang.cpp); the timer that turns a hang into the window's word; that word, a dialog
    // with the user's choices; and whether the page's process was ended at the user's choice.
    bool answering = true;
    // The desktop's own check that the page answers (see AppCore::probe): whether one is on its
    // way, and the bound on its answer.
    bool probing = false;
    guint probe_timer = 0;
    guint hang_timer = 0;
    GtkWidget* hang_dialog = nullptr;
    enum class HangChoice { Undecided, Reload, Close };
    HangChoice hang_choice = HangChoice::Undecided;
    // Waiting to hear whether the page answers (see AppHandle::when_answering).
    std::vector<std::function<void(bool)>> on_answer;
    // The page's own background colour (0xRRGGBB) as it last reported it, if it did.
    std::optional<uint32_t> background;
    // The order of the user's input (input_order.cpp): whether the window takes input only once
    // its page says it shows what the user acts on, and whether it has said so; how many keys the
    // page says it has taken and when that last grew (or a hold began); the input held until the
    // page has taken the keys typed before it, in the order it was made, and the timer that
    // looks at it; set while held input is handed over.
    bool input_once_shown = false;
    bool page_shown = false;
    uint64_t keys_taken = 0;
    std::chrono::steady_clock::time_point keys_moved_at;
    std::deque<GdkEvent*> held;
    guint held_timer = 0;
    bool replaying = false;
};

// Forgets the input held for the window's page: it is not handed over (input_order.cpp).
void drop_held(WindowRec& w);

// Forgets everything a window waits for as it goes: its close ask, the waits on its page, its
// hang and its held input (window_close.cpp).
void forget_window(WindowRec& w);

// The background colour kept in `file` by an earlier start, if any (page_hang.cpp).
std::optional<uint32_t> remembered_background(const std::string& file);

// Forgets the window's hang: its timer and dialog, and tells whoever waits to hear whether the
// page answers that it does not (page_hang.cpp).
void drop_hang(WindowRec& w);

// Tells everything waiting for the page of `w` that it will not be shown again.
void drop_page_waits(WindowRec& w);

class AppCore : public std::enable_shared_from_this<AppCore> {
  public:
    Context ctx;
    InvokeHandler handler;
    SetupHook setup;
    WebKitWebContext* web = nullptr;
    GMainLoop* loop = nullptr;
    std::thread::id main_thread;
    std::vector<std::unique_ptr<WindowRec>> windows;
    std::atomic<bool> alive{true};
    bool started = false;
    // Test-only: the window may be driven through the web engine's WebDriver.
    bool automation = false;
    std::atomic<bool> quit{false};
    std::atomic<bool> restart{false};
    std::optional<std::string> setup_error;
    uint64_t closes_asked = 0;
    // Set by end_program.
    bool ending = false;
    // Where the pages' last background colour is kept for the next start's first frame.
    std::string background_file;

    // Messages and replies wait here until the main thread delivers them, in the order they were
    // made.
    struct PageMessage {
        std::string label;  // empty: every page
        std::string item;   // see event_item and channel_item
    };
    using Outgoing = std::variant<PageMessage, std::function<void()>>;
    std::mutex out_mu;
    std::vector<Outgoing> outbox;
    bool flush_scheduled = false;

    CallOrder call_order;

    ~AppCore();

    bool on_main() const { return std::this_thread::get_id() == main_thread; }
    void quit_loop();

    // Windows (app.cpp).
    WindowRec* find(std::string_view label);
    WindowRec* find(WebKitWebView* view);
    std::expected<void, std::string> create_window(const WindowOptions& o);
    // The parts of a window, each set up by the file named: its frame, a top-level window sized
    // for the screen (window_frame.cpp); its web view with the shell's scripts (window_view.cpp);
    // the page's messages to the desktop (page_messages.cpp); its close (window_close.cpp); the
    // watch on its page's process (page_watch.cpp); the order of the user's input
    // (input_order.cpp).
    GtkWidget* make_frame(const WindowOptions& o);
    void watch_frame(WindowRec& w);
    WebKitWebView* make_view(WindowRec& w, const WindowOptions& o);
    void listen_to_page(WebKitUserContentManager* ucm, WebKitWebView* view, const WindowOptions& o);
    void watch_close(WindowRec& w);
    void watch_page(WindowRec& w);
    void watch_input(WindowRec& w);

    // The order of the user's input (input_order.cpp). Whether the input event `e` made on the
    // window's view goes to its page now; false when it is held or dropped.
    bool take_input(WindowRec& w, GdkEvent* e);
    // The page says it has taken `keys` keys since it was loaded.
    void page_took_keys(WindowRec& w, uint64_t keys);
    // The page says it shows what the user acts on: input is taken from now on.
    void page_shows(WindowRec& w);
    // A new page is being loaded in the window: it counts keys from nothing and shows nothing yet.
    void page_begins(WindowRec& w);
    // Hands over the held input that may go now, in order.
    void pass_held(WindowRec& w);

    // Closing a window (window_close.cpp). The page is asked first, so it can write what is
    // pending and, unless `force`, keep the window to ask the user something; the window goes
    // when the page agrees, cannot answer, or has not answered within the bound.
    void ask_close(WindowRec& w, bool force);
    // The page's answer (or the bound) for the ask numbered `ask` of the window `label`.
    void end_close(const std::string& label, uint64_t ask, bool close);
    // The page's answer to the ask `ask`: whether the window may go and, when it said, how many
    // keys it had been given when it wrote what was pending.
    void close_answered(const std::string& label, uint64_t ask, bool close,
                        std::optional<uint64_t> keys_seen);
    // Asks the window's page what it wants done before the window goes (its close guards).
    void ask_page_close(WindowRec& w);
    // The program's end: every page is asked, forced, and the loop ends once all have answered
    // (or the bound has passed); the windows stay until the application goes.
    void end_program();
    // Bounds the wait for the answer to the window's close ask (window_close.cpp).
    void bound_close_ask(WindowRec& w, guint ms);
    // The page asked about a close can no longer answer: the window goes on the loop's next turn.
    void hurry_close(WindowRec& w);
    // The page asked about a close answers again after a hang: it has its usual moment from now.
    void resume_close(WindowRec& w);

    // A page whose web process stops answering (page_hang.cpp). The web engine reported a change
    // of whether it answers.
    void answering_changed(WindowRec& w);
    // Whether the page answers changed, by the engine's report or the desktop's own check.
    void set_answering(WindowRec& w, bool answering);
    // Asks the page for a trivial answer: one that has not come within a bound marks the page
    // as not answering until it comes. Made whenever the user acts on the page, and before a
    // close or a later start relies on the page.
    void probe(WindowRec& w);
    // Shows (or brings forward) the window's word about its page not answering.
    void show_hang(WindowRec& w);
    // The user's choice in that word: `response` is one of the dialog's answers.
    void hang_answered(WindowRec& w, int response);
    // Paints the window and its web view with the page's background from the first frame.
    void paint_background(WindowRec& w, uint32_t rgb);
    // The page reported its background colour.
    void background_reported(WindowRec& w, const std::string& css);

    // A page whose web process ended (page_loss.cpp): it is loaded again, unless it keeps ending,
    // in which case the program ends as on any other ending. Main thread.
    void page_ended(WindowRec& w, WebKitWebProcessTerminationReason reason);
    // A load of the window's page has finished: a page that was lost is shown again.
    void page_loaded(WindowRec& w);

    // Page events (page_events.cpp). Any thread.
    void enqueue(Outgoing item);
    // Main thread.
    void emit_resize(const WindowRec& w);
    void flush();
    void send_batch(WindowRec& w, const std::string& batch);

    // Requests of the shell's scheme: assets (asset_serving.cpp) and IPC
    // calls (ipc_request.cpp).
    void handle_request(WebKitURISchemeRequest* req);
    void serve_asset_async(WebKitURISchemeRequest* req);
    void handle_ipc(WebKitURISchemeRequest* req, std::string command);
    void dispatch(Invocation inv, WindowRec* caller);

    // The shell's own plugin commands (window_commands.cpp): false when `inv` names none of them.
    bool handle_plugin(Invocation& inv, WindowRec* caller);
};

// The channel target of one window's page.
class PageTarget : public ChannelTarget {
  public:
    PageTarget(std::weak_ptr<AppCore> core, std::string label)
        : core_(std::move(core)), label_(std::move(label)) {}
    bool deliver_channel(uint64_t id, std::string json_text) override;

  private:
    std::weak_ptr<AppCore> core_;
    std::string label_;
};

}  // namespace kestrova::platform::shell
