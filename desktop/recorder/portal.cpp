/*
 * Talks over D-Bus to the desktop's ScreenCast portal, from opening a session to receiving a
 * PipeWire descriptor. The calls build on each other: connect, create_session, select_sources,
 * start, open_pipewire_remote, and close_session at the end. The three in the middle that the
 * desktop answers later go through request, which subscribes to the Response signal, makes the
 * call and then polls the main context until the answer, a cancel or the time-out. Signal
 * callbacks write into shared cells while that context is iterated, so the thread that iterates it
 * must also be the one that reads them.
 */
#include "desktop/recorder/portal.h"
#include "platform/result.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include <fmt/format.h>

namespace kestrova::desktop::recorder {
namespace {

// Serves both as the destination of the calls and as the sender that signals must come from, so a
// Response from another bus client is not taken.
constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kDesktopPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
// Limits the direct reply to one method call, 10 seconds. The wait for a later Response signal has
// its own limit, passed to request.
constexpr int kCallTimeoutMs = 10000;

// A unique_ptr does not call its deleter on null, so an Error can be built from the raw pointer
// after a successful call too.
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// The latest Response of one request, shared with the signal callback on the same thread.
struct ResponseCell {
    // Kept apart from the code because 0 is itself a valid answer and could not mark "nothing
    // yet".
    bool arrived = false;
    uint32_t code = 0;
    Variant results;
};

// Runs inside drain, when the context dispatches the signal. The data is a heap-allocated
// shared_ptr, so the cell exists for as long as the subscription does, even if request has
// returned.
void on_response(GDBusConnection*, const char*, const char*, const char*, const char*,
                 GVariant* parameters, gpointer data) {
    auto& cell = **static_cast<std::shared_ptr<ResponseCell>*>(data);
    // A Response without a readable code counts as 2, which request reports as ended without an
    // answer. Starting from 0 would turn a malformed signal into a success.
    uint32_t code = 2;
    Variant results;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE_TUPLE)) {
        const gsize n = g_variant_n_children(parameters);
        if (n > 0) {
            Variant first(g_variant_get_child_value(parameters, 0));
            if (g_variant_is_of_type(first.get(), G_VARIANT_TYPE_UINT32)) {
                code = g_variant_get_uint32(first.get());
            }
        }
        // The type of the results is not checked here; request does that before handing them on.
        if (n > 1) results.reset(g_variant_get_child_value(parameters, 1));
    }
    cell.arrived = true;
    cell.code = code;
    cell.results = std::move(results);
}

// Handed to GDBus, which calls it once the subscription no longer needs its data. That can be
// after the unsubscribe call has returned, which is why the cell is shared and not a local
// variable of request.
void free_cell(gpointer data) {
    delete static_cast<std::shared_ptr<ResponseCell>*>(data);
}

// The signal's parameters are not looked at; its arrival is the message. The flag is a plain bool,
// so it should be read on the thread that iterates the context.
void on_closed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
               gpointer data) {
    **static_cast<std::shared_ptr<bool>*>(data) = true;
}

// Deletes the holder made in watch_closed. The flag itself stays while the caller keeps its own
// shared_ptr.
void free_flag(gpointer data) {
    delete static_cast<std::shared_ptr<bool>*>(data);
}

unsigned subscribe_response(GDBusConnection* c, const std::string& path,
                            const std::shared_ptr<ResponseCell>& cell) {
    // GDBus delivers a signal to the context that is the thread's default at the moment of
    // subscribing. The portal's context must therefore already be pushed on this thread, or drain
    // would wait on a context that gets no signals. Each subscription has its own shared_ptr, so
    // two of them can fill the same cell.
    return g_dbus_connection_signal_subscribe(
        c, kBusName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, new std::shared_ptr<ResponseCell>(cell), free_cell);
}

// Runs what the context has ready, without waiting.
void drain(GMainContext* context) {
    while (g_main_context_iteration(context, FALSE)) {
    }
}

// The value under `key` of an a{sv} dictionary, unboxed.
Variant lookup(GVariant* dict, const char* key) {
    // Null or another type gives null, as does a missing key, so callers test one result. The
    // value may have any type, because no expected type is passed below, and callers check it
    // before reading.
    if (dict == nullptr || !g_variant_is_of_type(dict, G_VARIANT_TYPE_VARDICT)) return nullptr;
    return Variant(g_variant_lookup_value(dict, key, nullptr));
}

// The new string is a floating reference that the builder takes over, so there is nothing to
// release here.
void add_string(GVariantBuilder* b, const char* key, const std::string& value) {
    g_variant_builder_add(b, "{sv}", key, g_variant_new_string(value.c_str()));
}

}  // namespace

// For process 4321 the first token is "kestrova_4321_1" and the next ends in 2. It holds letters,
// digits and underscores, which are the characters an object path element allows, and it becomes
// the last element of a request path.
std::string next_token() {
    return fmt::format("kestrova_{}_{}", ::getpid(), NEXT_TOKEN.fetch_add(1));
}

// Must pass before a handle goes into g_variant_new as "o", which requires a valid path. "session
// one" fails for lacking the leading slash, and "/a//b" reaches the last branch because of its
// empty element.
std::expected<void, std::string> object_path(std::string_view handle) {
    const std::string text(handle);
    if (g_variant_is_object_path(text.c_str())) return {};
    std::string why;
    if (text.empty()) {
        why = "an object path cannot be empty";
    } else if (text.front() != '/') {
        why = fmt::format("{} does not start with \"/\"", text);
    } else {
        why = fmt::format("{} is not a valid object path", text);
    }
    return std::unexpected(fmt::format("The desktop gave an unusable session name: {}", why));
}

// Takes over the caller's reference to the connection but adds its own to the context, so the
// caller still has to release its context reference.
Portal::Portal(GDBusConnection* connection, GMainContext* context, std::string sender)
    : connection_(connection), context_(g_main_context_ref(context)), sender_(std::move(sender)) {}

// The source is left with null pointers, so its destructor releases nothing.
Portal::Portal(Portal&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      context_(std::exchange(other.context_, nullptr)),
      sender_(std::move(other.sender_)) {}

Portal& Portal::operator=(Portal&& other) noexcept {
    if (this != &other) {
        this->~Portal();
        connection_ = std::exchange(other.connection_, nullptr);
        context_ = std::exchange(other.context_, nullptr);
        sender_ = std::move(other.sender_);
    }
    return *this;
}

// Drops this object's reference. The session connection is shared within the process, so it can
// stay open for other holders.
Portal::~Portal() {
    if (connection_ != nullptr) g_object_unref(std::exchange(connection_, nullptr));
    if (context_ != nullptr) g_main_context_unref(std::exchange(context_, nullptr));
}

std::expected<Portal, std::string> Portal::connect(GMainContext* context) {
    GError* raw = nullptr;
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    if (c == nullptr) {
        Error e(raw);
        return std::unexpected(fmt::format("The desktop's message bus could not be reached: {}",
                                           e ? e->message : "unknown error"));
    }
    const char* unique = g_dbus_connection_get_unique_name(c);
    // No Portal owns the connection yet, so this exit has to release it by hand.
    if (unique == nullptr) {
        g_object_unref(c);
        return std::unexpected(std::string("The desktop's message bus gave this app no name"));
    }
    std::string sender(unique);
    // The unique name ":1.42" becomes "1.42" here and "1_42" after the loop. The portal forms
    // request paths from the name in this way, so request could not predict a path with any other
    // spelling. A name of nothing but colons would become empty.
    sender.erase(0, sender.find_first_not_of(':') == std::string::npos
                        ? sender.size()
                        : sender.find_first_not_of(':'));
    for (char& ch : sender) {
        if (ch == '.') ch = '_';
    }
    return Portal(c, context, std::move(sender));
}

// Blocks for up to 10 seconds. A missing service, a missing property, a time-out and a value of
// another type all give nullopt, so the caller cannot tell them apart.
std::optional<uint32_t> Portal::property_u32(const char* name) {
    GError* raw = nullptr;
    Variant reply(g_dbus_connection_call_sync(
        connection_, kBusName, kDesktopPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &raw));
    Error e(raw);
    if (!reply) return std::nullopt;
    // Two layers come off: the reply is a tuple holding a variant, and that variant holds the
    // number.
    Variant boxed(g_variant_get_child_value(reply.get(), 0));
    Variant inner(g_variant_get_variant(boxed.get()));
    if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
    return g_variant_get_uint32(inner.get());
}

// Used when the wait is given up, so that the desktop can take its dialog away. The outcome is
// ignored, since the request object may be gone by then.
void Portal::close_request(const std::string& path) {
    GError* raw = nullptr;
    Variant reply(g_dbus_connection_call_sync(
        connection_, kBusName, path.c_str(), "org.freedesktop.portal.Request", "Close", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw));
    Error ignored(raw);
}

// The handle_token must be the same string the caller put into the options, because the path to
// listen on is derived from it. The call takes over floating parameters, so callers do not free
// them, even when it fails.
std::expected<Variant, PortalError> Portal::request(const char* method, GVariant* parameters,
                                                    const std::string& handle_token,
                                                    std::chrono::milliseconds timeout,
                                                    const CancelTest& cancel) {
    auto cell = std::make_shared<ResponseCell>();
    // With sender "1_42" and token "kestrova_4321_1" this ends in "/request/1_42/kestrova_4321_1".
    std::string path = fmt::format("{}/request/{}/{}", kDesktopPath, sender_, handle_token);
    // Subscribed before the call, so that a quick answer cannot slip past.
    unsigned subscription = subscribe_response(connection_, path, cell);

    GError* raw = nullptr;
    Variant reply(g_dbus_connection_call_sync(
        connection_, kBusName, kDesktopPath, kScreenCast, method, parameters, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw));
    Error e(raw);
    // A refused call brings no Response, so waiting would only run into the time-out.
    if (!reply) {
        g_dbus_connection_signal_unsubscribe(connection_, subscription);
        return std::unexpected(PortalError::failure(
            fmt::format("The desktop refused {}: {}", method, e ? e->message : "unknown error")));
    }
    const char* returned = nullptr;
    // The "&o" form lends a pointer into the reply. It is copied into path below while the reply
    // is still held.
    g_variant_get(reply.get(), "(&o)", &returned);
    if (returned != nullptr && *returned != '\0' && path != returned) {
        // An older portal does not use the predicted path: follow the one it names.
        g_dbus_connection_signal_unsubscribe(connection_, subscription);
        path = returned;
        subscription = subscribe_response(connection_, path, cell);
    }

    // Counted from the end of the call, so a request can last its own reply time plus this
    // time-out. The steady clock is not moved by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<PortalError> ended;
    for (;;) {
        // Checked before cancel and deadline, so an answer that the last drain brought in is still
        // used.
        if (cell->arrived) break;
        // An empty function is allowed and means the wait cannot be cancelled. Otherwise it is
        // asked once a round, about every 15 ms.
        if (cancel && cancel()) {
            close_request(path);
            ended = PortalError::Cancelled();
            break;
        }
        if (std::chrono::steady_clock::now() < deadline) {
            // Without this the signal would stay queued in the context and the cell would remain
            // empty, however quickly the desktop answered.
            drain(context_);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            continue;
        }
        close_request(path);
        ended = PortalError::failure(fmt::format("The desktop did not answer {}", method));
        break;
    }
    // The answer, the cancel and the time-out all leave through here, so none of them keeps the
    // subscription.
    g_dbus_connection_signal_unsubscribe(connection_, subscription);
    if (ended) return std::unexpected(std::move(*ended));

    switch (cell->code) {
        case 0:
            if (cell->results &&
                g_variant_is_of_type(cell->results.get(), G_VARIANT_TYPE_VARDICT)) {
                return std::move(cell->results);
            }
            // A success without a dictionary gives an empty one, so lookup in the callers finds no
            // key instead of meeting null. The new value is floating, and ref_sink makes it the
            // full reference that Variant later releases.
            return Variant(
                g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
        // The user dismissed the desktop's dialog. The caller gets the same error as for its own
        // cancel.
        case 1:
            return std::unexpected(PortalError::Cancelled());
        // Covers 2, codes unknown here and malformed signals.
        default:
            return std::unexpected(PortalError::failure(
                fmt::format("The desktop ended {} without an answer", method)));
    }
}

std::expected<std::string, PortalError> Portal::create_session() {
    // Asked first, so a desktop without the service gets its own message instead of a general
    // refusal of CreateSession.
    if (!property_u32("version")) {
        return std::unexpected(PortalError::failure(
            "This desktop has no screen-share service (xdg-desktop-portal with a ScreenCast "
            "backend)"));
    }
    const std::string handle_token = next_token();
    // A second token, because one names the request object and the other the session that outlives
    // it.
    const std::string session_token = next_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    add_string(&options, "handle_token", handle_token);
    add_string(&options, "session_handle_token", session_token);
    // Building the tuple consumes the options builder, so it is neither cleared nor used again. No
    // cancel test is given, so this can take up to the 30 seconds of kSetupTimeout.
    auto results = request("CreateSession", g_variant_new("(a{sv})", &options), handle_token,
                           kSetupTimeout, nullptr);
    KESTROVA_FORWARD_ERROR(results);
    Variant handle = lookup(results->get(), "session_handle");
    // Accepts both types because desktops may send the handle as a string, and
    // g_variant_get_string reads either. The path is not validated here; the methods that use the
    // session do that.
    if (handle && (g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
                   g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH))) {
        return std::string(g_variant_get_string(handle.get(), nullptr));
    }
    return std::unexpected(PortalError::failure("The desktop opened no screen-share session"));
}

std::expected<void, PortalError> Portal::select_sources(const std::string& session,
                                                        uint32_t wanted) {
    if (auto ok = object_path(session); !ok) {
        return std::unexpected(PortalError::failure(std::move(ok.error())));
    }
    // Keeps what is both wanted and offered. With 3 wanted, an offer of 2 gives 2 and an offer of
    // 4 gives 0, which is refused below. If the property cannot be read, 1 is assumed, a monitor.
    const uint32_t types = wanted & property_u32("AvailableSourceTypes").value_or(1);
    if (types == 0) {
        return std::unexpected(
            PortalError::failure("This desktop cannot share a screen or a window"));
    }
    const std::string handle_token = next_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    add_string(&options, "handle_token", handle_token);
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(types));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    const auto cursor_modes = property_u32("AvailableCursorModes");
    // The modes are bits: 7 contains 2 and passes, 4 does not. When it is not offered the option
    // is left out, since asking for an unsupported mode can make the call fail.
    if (cursor_modes && (*cursor_modes & 2u) != 0) {
        // The cursor drawn into the picture.
        g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(2));
    }
    auto results = request("SelectSources", g_variant_new("(oa{sv})", session.c_str(), &options),
                           handle_token, kSetupTimeout, nullptr);
    KESTROVA_FORWARD_ERROR(results);
    return {};
}

// Waits up to an hour, as the user is choosing in the desktop's picker, and this is the step that
// passes the caller's cancel test on.
std::expected<std::vector<PortalStream>, PortalError> Portal::start(
    const std::string& session, const std::string& parent_window, const CancelTest& cancel) {
    if (auto ok = object_path(session); !ok) {
        return std::unexpected(PortalError::failure(std::move(ok.error())));
    }
    const std::string handle_token = next_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    add_string(&options, "handle_token", handle_token);
    auto results = request(
        "Start", g_variant_new("(osa{sv})", session.c_str(), parent_window.c_str(), &options),
        handle_token, kPickerTimeout, cancel);
    KESTROVA_FORWARD_ERROR(results);

    std::vector<PortalStream> streams;
    Variant list = lookup(results->get(), "streams");
    if (list && g_variant_is_of_type(list.get(), G_VARIANT_TYPE_ARRAY)) {
        const gsize n = g_variant_n_children(list.get());
        for (gsize i = 0; i < n; ++i) {
            Variant element(g_variant_get_child_value(list.get(), i));
            // An entry without a readable node number is skipped and the others are kept, as
            // nothing could be recorded without the node.
            if (!g_variant_is_of_type(element.get(), G_VARIANT_TYPE_TUPLE) ||
                g_variant_n_children(element.get()) < 1) {
                continue;
            }
            Variant node(g_variant_get_child_value(element.get(), 0));
            if (!g_variant_is_of_type(node.get(), G_VARIANT_TYPE_UINT32)) continue;
            PortalStream stream;
            stream.node_id = g_variant_get_uint32(node.get());
            if (g_variant_n_children(element.get()) > 1) {
                Variant props(g_variant_get_child_value(element.get(), 1));
                Variant size = lookup(props.get(), "size");
                // Size and source type are optional. If one is missing or has another type, the
                // stream keeps its 0, so callers must expect a width and height of 0.
                if (size && g_variant_is_of_type(size.get(), G_VARIANT_TYPE("(ii)"))) {
                    g_variant_get(size.get(), "(ii)", &stream.width, &stream.height);
                }
                Variant type = lookup(props.get(), "source_type");
                if (type && g_variant_is_of_type(type.get(), G_VARIANT_TYPE_UINT32)) {
                    stream.source_type = g_variant_get_uint32(type.get());
                }
            }
            streams.push_back(stream);
        }
    }
    // A success therefore holds at least one stream, and the caller may read the first without a
    // check.
    if (streams.empty()) return std::unexpected(PortalError::failure("The desktop shared nothing"));
    return streams;
}

std::expected<int, std::string> Portal::open_pipewire_remote(const std::string& session) {
    KESTROVA_TRY(object_path(session));
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GUnixFDList* fds = nullptr;
    GError* raw = nullptr;
    // Answers directly, without a request object or Response signal, so it does not go through
    // request. The descriptor travels beside the message in a separate list.
    Variant reply(g_dbus_connection_call_with_unix_fd_list_sync(
        connection_, kBusName, kDesktopPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", session.c_str(), &options), nullptr, G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &fds, nullptr, &raw));
    Error e(raw);
    std::unique_ptr<GUnixFDList, decltype(&g_object_unref)> list(fds, g_object_unref);
    if (!reply) {
        return std::unexpected(fmt::format("The screen's stream could not be opened: {}",
                                           e ? e->message : "unknown error"));
    }
    // The call above names no expected reply type, so the type is checked here before the value is
    // read.
    if (!g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(h)"))) {
        return std::unexpected(std::string("The desktop sent no stream to open"));
    }
    // The "h" value is an index into the descriptor list, not a descriptor.
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    if (!list) {
        return std::unexpected(std::string(
            "The screen's stream could not be opened: the desktop sent no file descriptors"));
    }
    raw = nullptr;
    // Returns a duplicate, which stays open when the list is released at the end of this method.
    // The caller has to close it.
    const int fd = g_unix_fd_list_get(list.get(), index, &raw);
    Error got(raw);
    if (fd < 0) {
        return std::unexpected(fmt::format("The screen's stream could not be opened: {}",
                                           got ? got->message : "unknown error"));
    }
    return fd;
}

// The flag changes only while the context is iterated, so a caller that waits for it must keep
// iterating. The returned id is needed for unwatch; until then the subscription holds its own
// share of the flag.
unsigned Portal::watch_closed(const std::string& session, std::shared_ptr<bool> closed) {
    return g_dbus_connection_signal_subscribe(
        connection_, kBusName, "org.freedesktop.portal.Session", "Closed", session.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_closed, new std::shared_ptr<bool>(std::move(closed)),
        free_flag);
}

void Portal::unwatch(unsigned subscription) {
    // Zero stands for no subscription, so a caller may pass an id that was not set.
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(connection_, subscription);
}

// Made for cleaning up: an unusable handle is passed over and a failed call is ignored, so it can
// be called after an earlier step has failed. It can still block for up to 10 seconds.
void Portal::close_session(const std::string& session) {
    if (!object_path(session)) return;
    GError* raw = nullptr;
    Variant reply(g_dbus_connection_call_sync(
        connection_, kBusName, session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw));
    Error ignored(raw);
}

}  // namespace kestrova::desktop::recorder
