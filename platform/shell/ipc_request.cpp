// One IPC call from a page, its steps in the order they run: who sends it, whether it may run at
// all, its body, its turn among the page's calls, its arguments, and the command it names.
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/shell/app_core.h"
#include "platform/shell/asset_protocol.h"
#include "platform/text.h"

namespace kestrova::platform::shell {
namespace {

constexpr gsize kBodyChunk = 1 << 20;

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

// The headers the shell itself reads from a call, each the first of its name.
struct CallHeaders {
    std::optional<std::string> origin;
    std::optional<std::string> key;        // the window's IPC key, set by the bootstrap
    std::optional<std::string> body_kind;  // "raw" or "json"
    std::optional<std::string> content_length;
    std::optional<std::string> page;  // the page's id and the call's number in it
    std::optional<std::string> seq;
};

CallHeaders find_call_headers(const Headers& headers) {
    static constexpr std::pair<std::string_view, std::optional<std::string> CallHeaders::*>
        kNames[] = {{"Origin", &CallHeaders::origin},
                    {"x-kestrova-ipc-key", &CallHeaders::key},
                    {"x-kestrova-ipc-body", &CallHeaders::body_kind},
                    {"Content-Length", &CallHeaders::content_length},
                    {"x-kestrova-ipc-page", &CallHeaders::page},
                    {"x-kestrova-ipc-seq", &CallHeaders::seq}};
    CallHeaders out;
    for (const auto& [name, value] : headers) {
        for (const auto& [wanted, field] : kNames) {
            if (!(out.*field) && text::ascii_iequals(name, wanted)) out.*field = value;
        }
    }
    return out;
}

// The call's turn among its page's calls; none when the page did not number it.
std::optional<CallTurn> call_turn(const CallHeaders& h) {
    if (!h.page || !h.seq) return std::nullopt;
    char* end = nullptr;
    const unsigned long long seq = std::strtoull(h.seq->c_str(), &end, 10);
    if (end == h.seq->c_str() || *end != '\0') return std::nullopt;
    return CallTurn{*h.page, seq};
}

void finish_reply(WebKitURISchemeRequest* req, ReplyKind kind, std::string payload) {
    Headers headers = {{"Access-Control-Allow-Origin", std::string(kOrigin)}};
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
                         json::dump(json::Json(payload)), headers);
            break;
    }
}

// A call that has passed the checks, as it goes from its body's reads to its command.
struct IpcCall {
    RequestRef request;
    std::string command;
    std::string label;  // the calling window's
    Headers headers;
    CallHeaders named;
    std::string body;
    std::optional<std::string> read_error;
};

struct BodyRead {
    std::shared_ptr<IpcCall> call;
    GInputStream* stream = nullptr;
    std::function<void()> done;
    // The command's cap on its body; UINT64_MAX for none.
    std::uint64_t cap = UINT64_MAX;
    // What may be read: one byte past the cap shows that the body is too large.
    std::uint64_t budget() const { return cap == UINT64_MAX ? cap : cap + 1; }
    ~BodyRead() {
        if (stream != nullptr) g_object_unref(stream);
    }
};

void read_next(BodyRead* r) {
    // A body that reached one byte past its cap is not read any further.
    if (r->call->body.size() > r->cap) {
        r->call->body.clear();
        r->call->body.shrink_to_fit();
        r->call->read_error =
            "the body of " + r->call->command + " is larger than " + http::size_text(r->cap);
        r->done();
        delete r;
        return;
    }
    const gsize want =
        static_cast<gsize>(std::min<std::uint64_t>(kBodyChunk, r->budget() - r->call->body.size()));
    g_input_stream_read_bytes_async(
        r->stream, want, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            auto* r = static_cast<BodyRead*>(data);
            GError* err = nullptr;
            GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(src), res, &err);
            if (bytes == nullptr) {
                std::string msg = err != nullptr ? err->message : "read failed";
                if (err != nullptr) g_error_free(err);
                r->call->body.clear();
                r->call->read_error = "the call's body could not be read: " + msg;
                r->done();
                delete r;
                return;
            }
            gsize n = 0;
            const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &n));
            if (n == 0) {
                g_bytes_unref(bytes);
                r->done();
                delete r;
                return;
            }
            r->call->body.append(p, n);
            g_bytes_unref(bytes);
            read_next(r);
        },
        r);
}

// Reads the whole body into the call, or its error (a body past `cap` among them), then runs
// `done` on the main thread.
void read_body(WebKitURISchemeRequest* req, const std::shared_ptr<IpcCall>& call,
               std::optional<std::uint64_t> cap, std::function<void()> done) {
    GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
    if (in == nullptr) {
        done();
        return;
    }
    auto* r = new BodyRead{call, in, std::move(done), cap.value_or(UINT64_MAX)};
    if (const auto& len = call->named.content_length) {
        const unsigned long long n = std::strtoull(len->c_str(), nullptr, 10);
        if (n > 0 && n < (1ULL << 32))
            call->body.reserve(static_cast<size_t>(std::min<std::uint64_t>(n, r->budget())));
    }
    read_next(r);
}

// The call's arguments: its raw bytes, or its body read as JSON; else the rejection text.
std::expected<InvokeBody, std::string> call_arguments(IpcCall& call) {
    InvokeBody args;
    if (call.named.body_kind && *call.named.body_kind == "raw") {
        args.raw = true;
        args.bytes = std::move(call.body);
        return args;
    }
    if (call.body.empty()) {
        args.json = nlohmann::json::object();
        return args;
    }
    auto parsed = json::parse(call.body);
    if (!parsed) {
        // The parser's own text may quote the body, which can hold a key: only the depth refusal
        // is named.
        return std::unexpected(parsed.error() == json::depth_failure()
                                   ? "the arguments of " + call.command +
                                         " are refused: " + parsed.error()
                                   : "the arguments of " + call.command + " are not JSON");
    }
    args.json = std::move(*parsed);
    return args;
}

// Main thread, in the call's turn: hands the call to its command. The answer goes back through
// the outbox, so it reaches the page after whatever was queued for it before.
void run_call(const std::weak_ptr<AppCore>& weak, IpcCall& call) {
    auto core = weak.lock();
    if (!core) return;
    WindowRec* caller = core->find(call.label);
    Invocation inv;
    inv.command = call.command;
    inv.window_label = call.label;
    inv.webview_label = call.label;
    if (caller != nullptr) inv.page = caller->page;
    inv.responder = Responder([weak, request = call.request](ReplyKind kind, std::string payload) {
        auto core = weak.lock();
        if (!core || !core->alive) return;
        core->enqueue(std::function<void()>([request, kind, p = std::move(payload)]() mutable {
            finish_reply(request.get(), kind, std::move(p));
        }));
    });
    if (call.read_error) {
        inv.responder.reject(*call.read_error);
        return;
    }
    auto args = call_arguments(call);
    if (!args) {
        inv.responder.reject(args.error());
        return;
    }
    inv.body = std::move(*args);
    inv.headers = std::move(call.headers);
    core->dispatch(std::move(inv), caller);
}

}  // namespace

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

void AppCore::handle_ipc(WebKitURISchemeRequest* req, std::string command) {
    auto reject_now = [req](std::string message) {
        finish_reply(req, ReplyKind::Error, std::move(message));
    };
    auto call = std::make_shared<IpcCall>();
    call->headers = request_headers(req);
    call->named = find_call_headers(call->headers);

    // Who calls: the window whose view sent the request, and whether its page is the shell's own.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
    WindowRec* caller = view != nullptr ? find(view) : nullptr;
    const char* view_uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    bool local = caller != nullptr && view_uri != nullptr && is_local_uri(view_uri);
    if (call->named.origin && *call->named.origin != kOrigin) local = false;

    // Frames inside the page (a srcdoc or data: frame, a sandboxed one) reach this scheme too, and
    // a no-cors request of theirs carries no Origin. Only the shell's bootstrap in the top frame
    // knows the window's key, and a frame cannot add the header: a no-cors request drops it, and
    // a cross-origin one needs a preflight first, which carries no key and is refused here.
    if (caller == nullptr || !call->named.key || !same_key(*call->named.key, caller->ipc_key)) {
        reject_now("IPC call refused: it does not come from the page's own scripts");
        return;
    }

    call->label = caller->label;
    if (auto refused = ctx.authority.check(command, call->label, call->label, local)) {
        reject_now(*refused);
        return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    if (method == nullptr || std::string_view(method) != "POST") {
        reject_now("IPC calls are made with POST");
        return;
    }

    // The body is read first; the call is then dispatched in the page's call order.
    call->request = hold_request(req);
    call->command = std::move(command);
    std::weak_ptr<AppCore> weak = weak_from_this();
    const auto cap = ctx.body_cap ? ctx.body_cap(call->command) : std::nullopt;
    read_body(req, call, cap, [weak, call] {
        auto core = weak.lock();
        if (!core) return;
        core->call_order.admit(call->label, call_turn(call->named),
                               [weak, call] { run_call(weak, *call); });
    });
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

}  // namespace kestrova::platform::shell
