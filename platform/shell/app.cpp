#include "platform/shell/app.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "platform/json/json.h"
#include "platform/rt/rt.h"
#include "platform/shell/asset_protocol.h"
#include "platform/shell/page_scripts.h"

namespace kestrova_platform::shell {
namespace {

constexpr std::string_view kIpcPrefix = "/__ipc/";
constexpr gsize kBodyChunk = 1 << 20;
// How long a call waits for an earlier call of the same page that has not reached the shell.
constexpr guint kSequenceGapMs = 500;

constexpr std::string_view kIpcKeyHeader = "x-kestrova-ipc-key";

// 32 bytes from the OS random source, as 64 hexadecimal digits.
std::expected<std::string, std::string> new_ipc_key() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string("the window's IPC key could not be made"));
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes) {
        key.push_back(kHex[b >> 4]);
        key.push_back(kHex[b & 0xf]);
    }
    return key;
}

// Compares every byte whatever the first difference, so timing tells nothing of the key.
bool same_key(std::string_view given, std::string_view key) {
    if (given.size() != key.size() || key.empty()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
        diff |= static_cast<unsigned char>(given[i] ^ key[i]);
    }
    return diff == 0;
}

bool is_local_uri(std::string_view uri) {
    if (!uri.starts_with(kOrigin)) return false;
    const std::string_view rest = uri.substr(kOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string home_based(const char* xdg_var, const char* fallback) {
    const char* xdg = std::getenv(xdg_var);
    if (xdg != nullptr && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    std::string base = home != nullptr && home[0] != '\0' ? home : g_get_home_dir();
    return base + "/" + fallback;
}

// Releases a GObject on the main thread, whichever thread drops the last reference.
struct MainThreadUnref {
    void operator()(gpointer obj) const {
        if (obj == nullptr) return;
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer o) -> gboolean {
                g_object_unref(o);
                return G_SOURCE_REMOVE;
            },
            obj, nullptr);
    }
};
using RequestRef = std::shared_ptr<WebKitURISchemeRequest>;

RequestRef hold_request(WebKitURISchemeRequest* req) {
    g_object_ref(req);
    return RequestRef(req, [](WebKitURISchemeRequest* r) { MainThreadUnref{}(r); });
}

void finish_bytes(WebKitURISchemeRequest* req, int status, const char* reason,
                  const std::string& content_type, std::string body,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
    auto* holder = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        holder->data(), holder->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        holder);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void finish_reply(WebKitURISchemeRequest* req, ReplyKind kind, std::string payload) {
    const std::vector<std::pair<std::string, std::string>> base = {
        {"Access-Control-Allow-Origin", std::string(kOrigin)}};
    auto headers = base;
    switch (kind) {
        case ReplyKind::Json:
            headers.emplace_back("x-kestrova-ipc", "json");
            finish_bytes(req, 200, "OK", "application/json", std::move(payload), headers);
            break;
        case ReplyKind::Raw:
            headers.emplace_back("x-kestrova-ipc", "raw");
            finish_bytes(req, 200, "OK", "application/octet-stream", std::move(payload), headers);
            break;
        case ReplyKind::Error:
            headers.emplace_back("x-kestrova-ipc", "error");
            finish_bytes(req, 400, "Bad Request", "application/json",
                         nlohmann::json(payload).dump(-1, ' ', false,
                                                      nlohmann::json::error_handler_t::replace),
                         headers);
            break;
    }
}

Headers request_headers(WebKitURISchemeRequest* req) {
    Headers out;
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
    if (h == nullptr) return out;
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) out.emplace_back(name, value);
    return out;
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    Invocation probe;
    probe.headers = headers;
    return probe.header(name);
}

GdkWindowEdge edge_from(std::string_view d) {
    if (d == "North") return GDK_WINDOW_EDGE_NORTH;
    if (d == "NorthEast") return GDK_WINDOW_EDGE_NORTH_EAST;
    if (d == "NorthWest") return GDK_WINDOW_EDGE_NORTH_WEST;
    if (d == "South") return GDK_WINDOW_EDGE_SOUTH;
    if (d == "SouthEast") return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (d == "SouthWest") return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (d == "West") return GDK_WINDOW_EDGE_WEST;
    return GDK_WINDOW_EDGE_EAST;
}

}  // namespace

class PageTarget;

struct WindowRec {
    std::string label;
    // Sent by the shell's bootstrap with every IPC call of this window's page; see handle_ipc.
    std::string ipc_key;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::shared_ptr<PageTarget> page;
    bool maximized = false;
    bool fullscreen = false;
    bool minimized = false;
    bool focused = false;
    int width = 0;
    int height = 0;
};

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

    // Messages and replies wait here until the main thread delivers them, in the order they were
    // made.
    struct PageMessage {
        std::string label;  // empty: every page
        std::string item;   // JSON text of [kind, key, payload]
    };
    using Outgoing = std::variant<PageMessage, std::function<void()>>;
    std::mutex out_mu;
    std::vector<Outgoing> outbox;
    bool flush_scheduled = false;

    // Calls of one page are dispatched in the order the page made them; one entry per window, reset
    // when the window shows a new page.
    struct Sequence {
        std::string page;
        uint64_t next = 0;
        std::map<uint64_t, std::function<void()>> held;
        guint timer = 0;
    };
    std::map<std::string, Sequence> sequences;

    ~AppCore();

    bool on_main() const { return std::this_thread::get_id() == main_thread; }
    WindowRec* find(std::string_view label);
    WindowRec* find(WebKitWebView* view);
    void enqueue(Outgoing item);
    void flush();
    void send_batch(WindowRec& w, const std::string& batch);
    std::expected<void, std::string> create_window(const WindowOptions& o);
    void handle_request(WebKitURISchemeRequest* req);
    void serve_asset_async(WebKitURISchemeRequest* req);
    void handle_ipc(WebKitURISchemeRequest* req, std::string command);
    void sequence(const std::string& label, const Headers& headers, std::function<void()> dispatch);
    void release_sequence(const std::string& label);
    void dispatch(Invocation inv, WindowRec* caller);
    bool handle_plugin(Invocation& inv, WindowRec* caller);
    void quit_loop();
};

class PageTarget : public ChannelTarget {
  public:
    PageTarget(std::weak_ptr<AppCore> core, std::string label)
        : core_(std::move(core)), label_(std::move(label)) {}
    bool deliver_channel(uint64_t id, std::string json_text) override {
        auto core = core_.lock();
        if (!core || !core->alive) return false;
        core->enqueue(AppCore::PageMessage{
            label_, "[\"channel\"," + std::to_string(id) + "," + json_text + "]"});
        return true;
    }

  private:
    std::weak_ptr<AppCore> core_;
    std::string label_;
};

AppCore::~AppCore() {
    alive = false;
    for (auto& [page, seq] : sequences) {
        if (seq.timer != 0) g_source_remove(seq.timer);
    }
    for (auto& w : windows) {
        if (w->window != nullptr) {
            g_signal_handlers_disconnect_by_data(w->window, this);
            gtk_widget_destroy(w->window);
        }
    }
    windows.clear();
    if (web != nullptr) g_object_unref(web);
    if (loop != nullptr) g_main_loop_unref(loop);
}

WindowRec* AppCore::find(std::string_view label) {
    for (auto& w : windows) {
        if (w->label == label) return w.get();
    }
    return nullptr;
}

WindowRec* AppCore::find(WebKitWebView* view) {
    for (auto& w : windows) {
        if (w->view == view) return w.get();
    }
    return nullptr;
}

void AppCore::enqueue(Outgoing item) {
    bool schedule = false;
    {
        std::lock_guard lock(out_mu);
        outbox.push_back(std::move(item));
        if (!flush_scheduled) {
            flush_scheduled = true;
            schedule = true;
        }
    }
    if (!schedule) return;
    auto* weak = new std::weak_ptr<AppCore>(weak_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            if (auto core = static_cast<std::weak_ptr<AppCore>*>(data)->lock()) core->flush();
            return G_SOURCE_REMOVE;
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<AppCore>*>(data); });
}

void AppCore::send_batch(WindowRec& w, const std::string& batch) {
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, "batch", g_variant_new_string(batch.c_str()));
    GVariant* args = g_variant_dict_end(&dict);
    webkit_web_view_call_async_javascript_function(
        w.view, "return window.__KESTROVA_IPC__ ? window.__KESTROVA_IPC__.deliver(batch) : false;",
        -1, args, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer) {
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(src), res, &err);
            if (v != nullptr) g_object_unref(v);
            if (err != nullptr)
                g_error_free(err);  // a page that is gone or loading misses the message
        },
        nullptr);
}

void AppCore::flush() {
    std::vector<Outgoing> items;
    {
        std::lock_guard lock(out_mu);
        items.swap(outbox);
        flush_scheduled = false;
    }
    std::map<WindowRec*, std::string> batches;  // per page: "[item,item"
    auto send_pending = [&] {
        for (auto& [w, text] : batches) {
            if (find(w->label) == w) send_batch(*w, text + "]");
        }
        batches.clear();
    };
    for (auto& item : items) {
        if (auto* msg = std::get_if<PageMessage>(&item)) {
            for (auto& w : windows) {
                if (!msg->label.empty() && msg->label != w->label) continue;
                std::string& b = batches[w.get()];
                b += b.empty() ? "[" : ",";
                b += msg->item;
            }
        } else {
            send_pending();
            std::get<std::function<void()>>(item)();
        }
    }
    send_pending();
}

void AppCore::quit_loop() {
    quit = true;
    if (loop != nullptr && g_main_loop_is_running(loop)) g_main_loop_quit(loop);
}

std::expected<void, std::string> AppCore::create_window(const WindowOptions& o) {
    if (!on_main()) return std::unexpected("windows are made on the main thread");
    if (find(o.label) != nullptr)
        return std::unexpected("a window labelled " + o.label + " already exists");
    auto rec = std::make_unique<WindowRec>();
    rec->label = o.label;
    auto key = new_ipc_key();
    if (!key) return std::unexpected(key.error());
    rec->ipc_key = std::move(*key);
    rec->page = std::make_shared<PageTarget>(weak_from_this(), o.label);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (win == nullptr) return std::unexpected("the window could not be made");
    gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), o.width, o.height);
    if (o.min_size) {
        GdkGeometry geo{};
        geo.min_width = o.min_size->first;
        geo.min_height = o.min_size->second;
        gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(win), o.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win), o.decorations);
    if (o.centered) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    if (o.transparent) {
        // Without a compositing screen there is no RGBA visual; the window then stays opaque.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win)))
            gtk_widget_set_visual(win, rgba);
        gtk_widget_set_app_paintable(win, TRUE);
    }
    if (o.maximized) gtk_window_maximize(GTK_WINDOW(win));

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    auto add_script = [&](const std::string& source) {
        WebKitUserScript* s =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, s);
        webkit_user_script_unref(s);
    };
    add_script("window.__KESTROVA_WINDOW_LABEL__ = " + nlohmann::json(o.label).dump() + ";");
    add_script(ipc_bootstrap_script(rec->ipc_key));
    for (const auto& s : ctx.global_scripts) add_script(s);
    if (o.initialization_script) add_script(*o.initialization_script);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                              "user-content-manager", ucm,
                                              "is-controlled-by-automation", automation, nullptr));
    g_object_unref(ucm);
    if (automation) {
        webkit_settings_set_enable_write_console_messages_to_stdout(
            webkit_web_view_get_settings(view), TRUE);
    }
    if (o.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    rec->window = win;
    rec->view = view;

    g_signal_connect(win, "window-state-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventWindowState* e, gpointer data) {
                         auto* core = static_cast<AppCore*>(data);
                         for (auto& r : core->windows) {
                             if (r->window != w) continue;
                             const auto s = e->new_window_state;
                             r->maximized = (s & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                             r->fullscreen = (s & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                             r->minimized = (s & GDK_WINDOW_STATE_ICONIFIED) != 0;
                             r->focused = (s & GDK_WINDOW_STATE_FOCUSED) != 0;
                             core->enqueue(PageMessage{"", "[\"event\",\"kestrova://resize\"," +
                                                               nlohmann::json{{"label", r->label},
                                                                              {"width", r->width},
                                                                              {"height", r->height}}
                                                                   .dump() +
                                                               "]"});
                         }
                         return FALSE;
                     }),
                     this);
    g_signal_connect(win, "configure-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventConfigure* e, gpointer data) {
                         auto* core = static_cast<AppCore*>(data);
                         for (auto& r : core->windows) {
                             if (r->window != w || (r->width == e->width && r->height == e->height))
                                 continue;
                             r->width = e->width;
                             r->height = e->height;
                             core->enqueue(PageMessage{"", "[\"event\",\"kestrova://resize\"," +
                                                               nlohmann::json{{"label", r->label},
                                                                              {"width", r->width},
                                                                              {"height", r->height}}
                                                                   .dump() +
                                                               "]"});
                         }
                         return FALSE;
                     }),
                     this);
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                         auto* core = static_cast<AppCore*>(data);
                         std::erase_if(core->windows,
                                       [w](const auto& r) { return r->window == w; });
                         if (core->windows.empty()) core->quit_loop();
                     }),
                     this);

    const std::string uri = std::string(kOrigin) + "/" + o.path;
    webkit_web_view_load_uri(view, uri.c_str());
    windows.push_back(std::move(rec));
    gtk_widget_show_all(win);
    return {};
}

void AppCore::handle_request(WebKitURISchemeRequest* req) {
    const char* path = webkit_uri_scheme_request_get_path(req);
    const std::string_view p = path != nullptr ? path : "";
    if (p.starts_with(kIpcPrefix)) {
        handle_ipc(req, percent_decode_lossy(p.substr(kIpcPrefix.size())));
        return;
    }
    serve_asset_async(req);
}

namespace {
struct AssetJob {
    RequestRef request;
    std::string uri;
    const AssetTable* table = nullptr;
    AssetResponse response;
};
}  // namespace

void AppCore::serve_asset_async(WebKitURISchemeRequest* req) {
    auto job = std::make_shared<AssetJob>(
        AssetJob{hold_request(req), webkit_uri_scheme_request_get_uri(req), ctx.assets, {}});
    // Lookup and decompression run as a task of the async runtime; only the answer is given on the
    // main thread.
    (void)kestrova_platform::rt::spawn([job] {
        job->response = job->table != nullptr
                            ? serve_asset(*job->table, job->uri)
                            : AssetResponse{500, "text/plain",
                                            "asset not found: " + asset_request_path(job->uri)};
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto& j = **static_cast<std::shared_ptr<AssetJob>*>(data);
                const int status = j.response.status;
                finish_bytes(j.request.get(), status,
                             status == 200 ? "OK" : "Internal Server Error",
                             j.response.content_type, std::move(j.response.body),
                             {{"Access-Control-Allow-Origin", std::string(kOrigin)}});
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<AssetJob>(job),
            [](gpointer data) { delete static_cast<std::shared_ptr<AssetJob>*>(data); });
    });
}

namespace {
struct BodyRead {
    std::weak_ptr<AppCore> core;
    RequestRef request;
    GInputStream* stream = nullptr;
    std::string data;
    std::function<void(std::optional<std::string> error, std::string body)> done;
    ~BodyRead() {
        if (stream != nullptr) g_object_unref(stream);
    }
};

void read_next(BodyRead* r) {
    g_input_stream_read_bytes_async(
        r->stream, kBodyChunk, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            auto* r = static_cast<BodyRead*>(data);
            GError* err = nullptr;
            GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(src), res, &err);
            if (bytes == nullptr) {
                std::string msg = err != nullptr ? err->message : "read failed";
                if (err != nullptr) g_error_free(err);
                r->done("the call's body could not be read: " + msg, {});
                delete r;
                return;
            }
            gsize n = 0;
            const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &n));
            if (n == 0) {
                g_bytes_unref(bytes);
                r->done(std::nullopt, std::move(r->data));
                delete r;
                return;
            }
            r->data.append(p, n);
            g_bytes_unref(bytes);
            read_next(r);
        },
        r);
}
}  // namespace

void AppCore::handle_ipc(WebKitURISchemeRequest* req, std::string command) {
    RequestRef request = hold_request(req);
    std::weak_ptr<AppCore> weak = weak_from_this();
    auto reject_now = [&](std::string message) {
        finish_reply(req, ReplyKind::Error, std::move(message));
    };

    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
    WindowRec* caller = view != nullptr ? find(view) : nullptr;
    const char* view_uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    Headers headers = request_headers(req);
    bool local = caller != nullptr && view_uri != nullptr && is_local_uri(view_uri);
    if (auto origin = find_header(headers, "Origin"); origin && *origin != kOrigin) local = false;

    // Frames inside the page (a srcdoc or data: frame, a sandboxed one) reach this scheme too, and
    // a no-cors request of theirs carries no Origin. Only the shell's bootstrap in the top frame
    // knows the window's key, and a frame cannot add the header: a no-cors request drops it, and
    // a cross-origin one needs a preflight first, which carries no key and is refused here.
    const auto key = find_header(headers, kIpcKeyHeader);
    if (caller == nullptr || !key || !same_key(*key, caller->ipc_key)) {
        reject_now("IPC call refused: it does not come from the page's own scripts");
        return;
    }

    const std::string label = caller != nullptr ? caller->label : std::string();
    if (auto refused = ctx.authority.check(command, label, label, local)) {
        reject_now(*refused);
        return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    if (method == nullptr || std::string_view(method) != "POST") {
        reject_now("IPC calls are made with POST");
        return;
    }

    auto dispatch_with = [weak, request, command, headers, label](std::optional<std::string> error,
                                                                  std::string body) mutable {
        auto core = weak.lock();
        if (!core) return;
        WindowRec* caller = core->find(label);
        Invocation inv;
        inv.command = command;
        inv.window_label = label;
        inv.webview_label = label;
        if (caller != nullptr) inv.page = caller->page;
        inv.responder = Responder([weak, request](ReplyKind kind, std::string payload) {
            auto core = weak.lock();
            if (!core || !core->alive) return;
            core->enqueue(std::function<void()>([request, kind, p = std::move(payload)]() mutable {
                finish_reply(request.get(), kind, std::move(p));
            }));
        });
        if (error) {
            inv.responder.reject(*error);
            return;
        }
        const auto kind = find_header(headers, "x-kestrova-ipc-body");
        if (kind && *kind == "raw") {
            inv.body.raw = true;
            inv.body.bytes = std::move(body);
        } else if (body.empty()) {
            inv.body.json = nlohmann::json::object();
        } else {
            auto parsed = kestrova_platform::json::parse(body);
            if (!parsed) {
                // The parser's own text may quote the body, which can hold a key: only the
                // depth refusal is named.
                inv.responder.reject(parsed.error() == kestrova_platform::json::depth_failure()
                                         ? "the arguments of " + command + " are refused: " +
                                               parsed.error()
                                         : "the arguments of " + command + " are not JSON");
                return;
            }
            inv.body.json = std::move(*parsed);
        }
        inv.headers = std::move(headers);
        core->dispatch(std::move(inv), caller);
    };

    // The body is read first; the call is then dispatched in the page's call order.
    GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
    auto seq_headers = headers;
    auto finish_read = [weak, label, seq_headers, dispatch_with](std::optional<std::string> error,
                                                                 std::string body) mutable {
        auto core = weak.lock();
        if (!core) return;
        auto payload = std::make_shared<std::pair<std::optional<std::string>, std::string>>(
            std::move(error), std::move(body));
        core->sequence(label, seq_headers, [dispatch_with, payload]() mutable {
            dispatch_with(std::move(payload->first), std::move(payload->second));
        });
    };
    if (in == nullptr) {
        finish_read(std::nullopt, {});
        return;
    }
    auto* r = new BodyRead{weak, request, in, {}, finish_read};
    if (auto len = find_header(headers, "Content-Length")) {
        const unsigned long long n = std::strtoull(len->c_str(), nullptr, 10);
        if (n > 0 && n < (1ULL << 32)) r->data.reserve(static_cast<size_t>(n));
    }
    read_next(r);
}

void AppCore::sequence(const std::string& label, const Headers& headers,
                       std::function<void()> dispatch) {
    const auto page = find_header(headers, "x-kestrova-ipc-page");
    const auto seq_text = find_header(headers, "x-kestrova-ipc-seq");
    char* end = nullptr;
    const unsigned long long seq = seq_text ? std::strtoull(seq_text->c_str(), &end, 10) : 0;
    if (!page || !seq_text || end == seq_text->c_str() || *end != '\0') {
        dispatch();
        return;
    }
    Sequence& s = sequences[label];
    if (s.page != *page) {
        // The window shows another page now: what the old page left waiting goes out first, in
        // order.
        auto old = std::move(s.held);
        if (s.timer != 0) g_source_remove(s.timer);
        s = Sequence{*page, 0, {}, 0};
        for (auto& [n, fn] : old) fn();
    }
    Sequence& cur = sequences[label];
    if (seq < cur.next) {  // a repeat, or a late arrival after a gap was given up
        dispatch();
        return;
    }
    cur.held[seq] = std::move(dispatch);
    release_sequence(label);
}

void AppCore::release_sequence(const std::string& label) {
    Sequence& s = sequences[label];
    while (!s.held.empty() && s.held.begin()->first == s.next) {
        auto fn = std::move(s.held.begin()->second);
        s.held.erase(s.held.begin());
        ++s.next;
        fn();
    }
    if (s.held.empty()) {
        if (s.timer != 0) {
            g_source_remove(s.timer);
            s.timer = 0;
        }
        return;
    }
    if (s.timer != 0) return;
    // An earlier call may never arrive (the page aborted it): do not hold later calls for ever.
    struct Gap {
        std::weak_ptr<AppCore> core;
        std::string label;
    };
    auto* gap = new Gap{weak_from_this(), label};
    s.timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kSequenceGapMs,
        [](gpointer data) -> gboolean {
            auto* g = static_cast<Gap*>(data);
            auto core = g->core.lock();
            if (!core) return G_SOURCE_REMOVE;
            AppCore::Sequence& s = core->sequences[g->label];
            s.timer = 0;
            if (!s.held.empty()) s.next = s.held.begin()->first;
            core->release_sequence(g->label);
            return G_SOURCE_REMOVE;
        },
        gap, [](gpointer data) { delete static_cast<Gap*>(data); });
}

void AppCore::dispatch(Invocation inv, WindowRec* caller) {
    if (inv.command.starts_with("plugin:")) {
        if (!handle_plugin(inv, caller))
            inv.responder.reject("Command " + inv.command + " not found");
        return;
    }
    const std::string name = inv.command;
    Responder responder = inv.responder;
    if (!handler || !handler(inv)) {
        if (!responder.answered()) responder.reject("Command " + name + " not found");
    }
}

bool AppCore::handle_plugin(Invocation& inv, WindowRec* caller) {
    const std::string& c = inv.command;
    const nlohmann::json& args = inv.body.raw ? nlohmann::json::object() : inv.body.json;
    auto arg = [&](const char* key) -> const nlohmann::json* {
        if (!args.is_object()) return nullptr;
        auto it = args.find(key);
        return it == args.end() ? nullptr : &*it;
    };
    if (c.starts_with("plugin:app|")) {
        const std::string cmd = c.substr(11);
        if (cmd == "name")
            inv.responder.resolve(ctx.product_name);
        else if (cmd == "version")
            inv.responder.resolve(ctx.version);
        else if (cmd == "identifier")
            inv.responder.resolve(ctx.identifier);
        else if (cmd == "shell_version")
            inv.responder.resolve(std::string(kShellVersion));
        else if (cmd == "bundle_type")
            inv.responder.resolve(nullptr);
        else
            return false;
        return true;
    }
    if (c.starts_with("plugin:event|")) {
        const std::string cmd = c.substr(13);
        if (cmd == "listen" || cmd == "unlisten") {  // the page keeps its own listeners
            inv.responder.resolve(nullptr);
            return true;
        }
        if (cmd == "emit" || cmd == "emit_to") {
            const auto* ev = arg("event");
            if (ev == nullptr || !ev->is_string()) {
                inv.responder.reject("invalid args `event` for command `" + cmd +
                                     "`: missing or not a string");
                return true;
            }
            std::string target;
            if (cmd == "emit_to") {
                const auto* t = arg("target");
                if (t != nullptr && t->is_string())
                    target = t->get<std::string>();
                else if (t != nullptr && t->is_object() && t->contains("label") &&
                         (*t)["label"].is_string())
                    target = (*t)["label"].get<std::string>();
            }
            const auto* payload = arg("payload");
            enqueue(PageMessage{target, "[\"event\"," + ev->dump() + "," +
                                            (payload ? payload->dump() : "null") + "]"});
            inv.responder.resolve(nullptr);
            return true;
        }
        return false;
    }
    if (!c.starts_with("plugin:window|")) return false;
    const std::string cmd = c.substr(14);
    WindowRec* w = caller;
    if (const auto* l = arg("label"); l != nullptr && l->is_string()) {
        if (WindowRec* named = find(l->get<std::string>())) w = named;
    }
    if (w == nullptr) {
        inv.responder.reject("window not found");
        return true;
    }
    GtkWindow* gw = GTK_WINDOW(w->window);
    auto pointer = [&](int& x, int& y) {
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->window));
        GdkDevice* dev = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        x = y = 0;
        if (dev != nullptr) gdk_device_get_position(dev, nullptr, &x, &y);
    };
    if (cmd == "close") {
        inv.responder.resolve(nullptr);  // answered before the window (and its page) goes away
        gtk_window_close(gw);
    } else if (cmd == "minimize") {
        gtk_window_iconify(gw);
        inv.responder.resolve(nullptr);
    } else if (cmd == "maximize") {
        gtk_window_maximize(gw);
        inv.responder.resolve(nullptr);
    } else if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") {
        if (w->maximized)
            gtk_window_unmaximize(gw);
        else
            gtk_window_maximize(gw);
        inv.responder.resolve(nullptr);
    } else if (cmd == "set_fullscreen") {
        const auto* v = arg("value");
        if (v == nullptr || !v->is_boolean()) {
            inv.responder.reject(
                "invalid args `value` for command `set_fullscreen`: expected a boolean");
            return true;
        }
        if (v->get<bool>())
            gtk_window_fullscreen(gw);
        else
            gtk_window_unfullscreen(gw);
        inv.responder.resolve(nullptr);
    } else if (cmd == "start_dragging") {
        int x = 0, y = 0;
        pointer(x, y);
        gtk_window_begin_move_drag(gw, 1, x, y, GDK_CURRENT_TIME);
        inv.responder.resolve(nullptr);
    } else if (cmd == "start_resize_dragging") {
        const auto* v = arg("value");
        int x = 0, y = 0;
        pointer(x, y);
        gtk_window_begin_resize_drag(
            gw, edge_from(v != nullptr && v->is_string() ? v->get<std::string>() : ""), 1, x, y,
            GDK_CURRENT_TIME);
        inv.responder.resolve(nullptr);
    } else if (cmd == "is_fullscreen") {
        inv.responder.resolve(w->fullscreen);
    } else if (cmd == "is_maximized") {
        inv.responder.resolve(w->maximized || gtk_window_is_maximized(gw));
    } else if (cmd == "is_minimized") {
        inv.responder.resolve(w->minimized);
    } else if (cmd == "is_visible") {
        inv.responder.resolve(static_cast<bool>(gtk_widget_is_visible(w->window)));
    } else if (cmd == "is_focused") {
        inv.responder.resolve(static_cast<bool>(gtk_window_is_active(gw)));
    } else if (cmd == "is_decorated") {
        inv.responder.resolve(static_cast<bool>(gtk_window_get_decorated(gw)));
    } else if (cmd == "is_resizable") {
        inv.responder.resolve(static_cast<bool>(gtk_window_get_resizable(gw)));
    } else if (cmd == "title") {
        const char* t = gtk_window_get_title(gw);
        inv.responder.resolve(std::string(t != nullptr ? t : ""));
    } else if (cmd == "scale_factor") {
        inv.responder.resolve(gtk_widget_get_scale_factor(w->window));
    } else if (cmd == "inner_size" || cmd == "outer_size") {
        int width = 0, height = 0;
        gtk_window_get_size(gw, &width, &height);
        const int scale = gtk_widget_get_scale_factor(w->window);
        inv.responder.resolve(nlohmann::json{{"width", width * scale}, {"height", height * scale}});
    } else {
        return false;
    }
    return true;
}

// --- AppHandle ---

namespace {
bool emit_text(const std::weak_ptr<AppCore>& weak, std::string_view event,
               std::string payload_text) {
    auto core = weak.lock();
    if (!core || !core->alive) return false;
    core->enqueue(AppCore::PageMessage{"", "[\"event\"," +
                                               nlohmann::json(std::string(event)).dump() + "," +
                                               std::move(payload_text) + "]"});
    return true;
}
}  // namespace

bool AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
    return emit_text(core_, event,
                     payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
    return emit_text(
        core_, event,
        payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::expected<void, std::string> AppHandle::run_on_main(std::function<void()> step) const {
    auto core = core_.lock();
    if (!core || !core->alive || core->quit) return std::unexpected("the event loop has ended");
    if (core->on_main()) {
        step();
        return {};
    }
    auto* fn = new std::function<void()>(std::move(step));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        fn, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return {};
}

void AppHandle::exit() const {
    auto core = core_.lock();
    if (!core) return;
    std::weak_ptr<AppCore> weak = core;
    (void)run_on_main([weak] {
        if (auto c = weak.lock()) c->quit_loop();
    });
}

bool AppHandle::request_restart() const {
    auto core = core_.lock();
    if (!core) return false;
    core->restart = true;
    exit();
    return true;
}

std::expected<void, std::string> AppHandle::create_window(const WindowOptions& options) const {
    auto core = core_.lock();
    if (!core) return std::unexpected("the application has ended");
    return core->create_window(options);
}

WebKitWebView* AppHandle::webview(std::string_view label) const {
    auto core = core_.lock();
    if (!core) return nullptr;
    WindowRec* w = core->find(label);
    return w != nullptr ? w->view : nullptr;
}

GtkWindow* AppHandle::gtk_window(std::string_view label) const {
    auto core = core_.lock();
    if (!core) return nullptr;
    WindowRec* w = core->find(label);
    return w != nullptr ? GTK_WINDOW(w->window) : nullptr;
}

// --- App ---

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

bool automation_requested() {
    const char* v = std::getenv("KESTROVA_TEST_AUTOMATION");
    return v != nullptr && std::string_view(v) == "1";
}

std::expected<App, std::string> App::build(Context context, InvokeHandler handler,
                                           SetupHook setup) {
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected("the display could not be opened");
    auto core = std::make_shared<AppCore>();
    core->ctx = std::move(context);
    core->handler = std::move(handler);
    core->setup = std::move(setup);
    core->main_thread = std::this_thread::get_id();
    core->loop = g_main_loop_new(nullptr, FALSE);

    std::string data_dir = core->ctx.data_dir;
    if (data_dir.empty())
        data_dir = home_based("XDG_DATA_HOME", ".local/share") + "/" + core->ctx.identifier;
    const std::string cache_dir =
        home_based("XDG_CACHE_HOME", ".cache") + "/" + core->ctx.identifier;
    WebKitWebsiteDataManager* dm =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    core->web = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
    webkit_web_context_register_uri_scheme(
        core->web, std::string(kScheme).c_str(),
        [](WebKitURISchemeRequest* req, gpointer data) {
            static_cast<AppCore*>(data)->handle_request(req);
        },
        core.get(), nullptr);
    if (automation_requested()) {
        // Only a test run asks for this: a WebDriver session then drives the first window.
        core->automation = true;
        webkit_web_context_set_automation_allowed(core->web, TRUE);
        g_signal_connect(
            core->web, "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                auto* info = webkit_application_info_new();
                webkit_application_info_set_name(info, "kestrova_desktop");
                webkit_automation_session_set_application_info(session, info);
                webkit_application_info_unref(info);
                g_signal_connect(session, "create-web-view",
                                 G_CALLBACK(+[](WebKitAutomationSession*, gpointer core_ptr) {
                                     auto* c = static_cast<AppCore*>(core_ptr);
                                     return c->windows.empty() ? nullptr : c->windows.front()->view;
                                 }),
                                 data);
            }),
            core.get());
    }
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(core->web);
    webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kScheme).c_str());

    const auto& icon = core->ctx.default_icon_rgba;
    const int side = core->ctx.default_icon_side;
    if (side > 0 && icon.size() == static_cast<size_t>(side) * static_cast<size_t>(side) * 4) {
        GBytes* bytes = g_bytes_new(icon.data(), icon.size());
        GdkPixbuf* pix =
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4);
        gtk_window_set_default_icon(pix);
        g_object_unref(pix);
        g_bytes_unref(bytes);
    }
    return App(std::move(core));
}

void App::start() {
    if (core_->started) return;
    core_->started = true;
    auto* weak = new std::weak_ptr<AppCore>(core_);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto core = static_cast<std::weak_ptr<AppCore>*>(data)->lock();
            if (!core || !core->setup) return G_SOURCE_REMOVE;
            auto r = core->setup(AppHandle(core));
            if (!r) {
                core->setup_error = r.error();
                core->quit_loop();
            }
            return G_SOURCE_REMOVE;
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<AppCore>*>(data); });
}

std::expected<void, std::string> App::run() {
    start();
    if (!core_->quit) g_main_loop_run(core_->loop);
    if (core_->setup_error) return std::unexpected(*core_->setup_error);
    return {};
}

bool App::iterate(bool may_block) {
    return g_main_context_iteration(nullptr, may_block);
}

std::optional<std::string> App::setup_error() const {
    return core_->setup_error;
}

bool App::restart_requested() const {
    return core_->restart;
}

bool App::running() const {
    return !core_->quit;
}

AppHandle App::handle() const {
    return AppHandle(core_);
}

}  // namespace kestrova_platform::shell
