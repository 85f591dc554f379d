/*
 * Plays the ScreenCast portal over D-Bus from a thread that runs its own GLib main loop. A call
 * first passes on_message, which logs it, and then on_method, which replies with a request path
 * and hands the results to answer(); that sends the Response signal a little later from a timer on
 * the same loop. OpenPipeWireRemote is the exception and replies directly with a descriptor. What
 * was recorded sits behind `mu_`, because the loop thread, GDBus's worker thread and the test's
 * thread all touch it, while `config_` is only read once the thread runs.
 */
#include "testing/fake_portal/fake_portal.h"

#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <stdexcept>

namespace kestrova::testing {
namespace {

// The one object served; request and session paths are built by appending to it.
constexpr const char* kPath = "/org/freedesktop/portal/desktop";

// GDBus checks incoming calls against this XML before on_method runs, so the handler can rely on
// argument counts and types. on_method also relies on the `a{sv}` options being the last input
// argument of each method.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
    <property name="version" type="u" access="read"/>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
  </interface>
</node>)";

// Turns a unique bus name into the form used in portal paths: ":1.42" becomes "1_42". A null or
// empty name gives an empty string, as erase then gets npos and clears everything.
std::string sender_part(const char* unique) {
    std::string s = unique != nullptr ? unique : "";
    s.erase(0, s.find_first_not_of(':'));
    std::replace(s.begin(), s.end(), '.', '_');
    return s;
}

std::string lookup_string(GVariant* options, const char* key) {
    const char* value = nullptr;
    // The "&s" format lends a pointer into `options`; returning it as a std::string copies the
    // text before the caller releases the variant. A missing key or a value of another type ends
    // in the empty string.
    if (options != nullptr && g_variant_lookup(options, key, "&s", &value)) return value;
    return {};
}

// What a delayed Response needs when its timer fires. It holds its own references to the
// connection and the parameters, so it does not depend on how long `connection_` is kept.
struct Emission {
    GDBusConnection* connection;
    std::string path;
    GVariant* parameters;
};

gboolean emit_response(gpointer data) {
    auto* e = static_cast<Emission*>(data);
    // The parameters are no longer floating, so emitting does not consume them; the timer's
    // destroy callback releases them.
    g_dbus_connection_emit_signal(e->connection, nullptr, e->path.c_str(),
                                  "org.freedesktop.portal.Request", "Response", e->parameters,
                                  nullptr);
    return G_SOURCE_REMOVE;
}

// Releases the connection and the struct but not `parameters`, which the caller has to unref
// first.
void free_emission(gpointer data) {
    auto* e = static_cast<Emission*>(data);
    g_object_unref(e->connection);
    delete e;
}

}  // namespace

// Starts the loop thread and waits until it has either claimed the bus name or failed, so a
// constructed object can be called at once. `ready` lives on this stack frame, which the thread
// may use because the constructor blocks on the future; an empty string means success.
FakePortal::FakePortal(FakePortalConfig config) : config_(std::move(config)) {
    std::promise<std::string> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
        context_ = g_main_context_new();
        // Objects registered below are dispatched in the context that is the thread default at
        // that time, so this has to come before the registration for on_method and on_property to
        // run on this thread.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        GError* err = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (address != nullptr) {
            // A private connection instead of the shared one from g_bus_get: it has a unique name
            // of its own even when the caller lives in the same process, and the destructor can
            // close it without touching others.
            connection_ = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &err);
            g_free(address);
        }
        if (connection_ == nullptr) {
            ready.set_value(err != nullptr ? err->message : "no session bus");
            if (err != nullptr) g_error_free(err);
            return;
        }
        // Installed even when the interface is left out below, so calls to a portal that lacks
        // ScreenCast are still recorded.
        g_dbus_connection_add_filter(connection_, on_message, this, nullptr);
        if (config_.version) {
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
            static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
            g_dbus_connection_register_object(connection_, kPath, info->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            // The registration keeps its own reference to the interface description, so the node
            // can go.
            g_dbus_node_info_unref(info);
        }
        // The name is requested only after the filter and the object are in place; otherwise a
        // caller that saw the name appear could call before anything answered.
        GVariant* owned = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        if (owned == nullptr) {
            ready.set_value(err != nullptr ? err->message : "name not owned");
            if (err != nullptr) g_error_free(err);
            return;
        }
        g_variant_unref(owned);
        ready.set_value("");
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    const std::string failure = started.get();
    if (!failure.empty()) {
        // Joined before throwing, because destroying a std::thread that is still joinable ends the
        // process.
        thread_.join();
        throw std::runtime_error("fake portal: " + failure);
    }
}

FakePortal::~FakePortal() {
    if (loop_ != nullptr) {
        // The quit is posted to the loop's context instead of being called here. It therefore runs
        // inside the running loop, whereas a quit that came before g_main_loop_run would be lost.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
    }
    // The thread is joined before the connection is closed, since on_method and answer() use the
    // connection from that thread.
    if (thread_.joinable()) thread_.join();
    if (connection_ != nullptr) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (context_ != nullptr) g_main_context_unref(context_);
}

GDBusMessage* FakePortal::on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                     gpointer data) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        auto* self = static_cast<FakePortal*>(data);
        const char* iface = g_dbus_message_get_interface(message);
        const char* member = g_dbus_message_get_member(message);
        const char* path = g_dbus_message_get_path(message);
        // Filters run on GDBus's worker thread, not on the loop thread, hence the lock. An entry
        // reads like "org.freedesktop.portal.ScreenCast.Start /org/freedesktop/portal/desktop".
        std::lock_guard lock(self->mu_);
        self->calls_.push_back(std::string(iface ? iface : "") + "." + (member ? member : "") +
                               " " + (path ? path : ""));
    }
    // Handing the message back lets it travel on to on_method; returning null would drop it.
    return message;
}

GVariant* FakePortal::on_property(GDBusConnection*, const char*, const char*, const char*,
                                  const char* name, GError** error, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    std::optional<uint32_t> value;
    const std::string n = name;
    if (n == "version") value = self->config_.version;
    if (n == "AvailableSourceTypes") value = self->config_.source_types;
    if (n == "AvailableCursorModes") value = self->config_.cursor_modes;
    // A config field without a value looks to the caller like a property this portal does not
    // have.
    if (!value) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no %s here", name);
        return nullptr;
    }
    return g_variant_new_uint32(*value);
}

void FakePortal::answer(const std::string& method, const std::string& path, GVariant* results) {
    // `results` arrives floating. Taking the reference here gives every way out of the function
    // exactly one unref to do.
    g_variant_ref_sink(results);
    const bool silent =
        std::find(config_.silent.begin(), config_.silent.end(), method) != config_.silent.end();
    // The method call itself has been answered by now, so a silent method still gives the caller a
    // request path; only its Response signal stays away.
    if (silent) {
        g_variant_unref(results);
        return;
    }
    const auto code = config_.codes.contains(method) ? config_.codes.at(method) : 0u;
    // "@a{sv}" inserts the variant itself, and the new tuple takes its own reference to it, which
    // is why `results` can be released right after. The results are sent along even when the code
    // is not 0.
    auto* e = new Emission{G_DBUS_CONNECTION(g_object_ref(connection_)), path,
                           g_variant_ref_sink(g_variant_new("(u@a{sv})", code, results))};
    g_variant_unref(results);
    // A moment later, as a desktop does: a caller that follows a moved path has subscribed by then.
    GSource* source = g_timeout_source_new(config_.move_request_path ? 300 : 20);
    // The last argument runs when the source is destroyed, whether or not it fired, so the
    // emission is freed in both cases. The parameters go first because free_emission deletes the
    // struct that points to them.
    g_source_set_callback(source, emit_response, e, [](gpointer d) {
        auto* em = static_cast<Emission*>(d);
        g_variant_unref(em->parameters);
        free_emission(d);
    });
    g_source_attach(source, context_);
    g_source_unref(source);
}

void FakePortal::on_method(GDBusConnection*, const char* sender, const char*, const char*,
                           const char* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    const std::string m = method;
    const std::string who = sender_part(sender);

    // Handled before the request logic, so `silent` and `codes` do not affect this method and its
    // options are not recorded.
    if (m == "OpenPipeWireRemote") {
        if (self->config_.refuse_pipewire) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.portal.Error.Failed", "no PipeWire here");
            return;
        }
        // The caller gets a real, open socket, but its peer is closed here, so reading from it
        // meets end of file.
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        // The list takes over pair[0] and closes it when it is freed, so it must not be closed
        // here as well. The 0 in the reply is an index into this list, not a descriptor number.
        GUnixFDList* list = g_unix_fd_list_new_from_array(&pair[0], 1);
        ::close(pair[1]);
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                                list);
        g_object_unref(list);
        return;
    }

    // The options are the last argument: index 0 for CreateSession, 1 for SelectSources and 2 for
    // Start.
    GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
    const std::string token = lookup_string(options, "handle_token");
    {
        std::lock_guard lock(self->mu_);
        gchar* printed = g_variant_print(options, TRUE);
        self->options_[m] = printed;
        g_free(printed);
        if (m == "Start") {
            const char* parent = nullptr;
            g_variant_get_child(parameters, 1, "&s", &parent);
            self->parent_window_ = parent != nullptr ? parent : "";
        }
    }
    // The path a caller can work out beforehand: sender ":1.42" with the token "t1" gives
    // ".../request/1_42/t1". A moved path ignores both and counts up as "r1", "r2"; `moved_` needs
    // no lock because only this thread uses it.
    std::string request = std::string(kPath) + "/request/" + who + "/" + token;
    if (self->config_.move_request_path) {
        request = std::string(kPath) + "/request/moved/r" + std::to_string(++self->moved_);
    }
    // Replying before answer() is called means the request path is sent ahead of the Response
    // signal that refers to it.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));

    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (m == "CreateSession") {
        const std::string session = std::string(kPath) + "/session/" + who + "/" +
                                    lookup_string(options, "session_handle_token");
        {
            std::lock_guard lock(self->mu_);
            // Stored whatever `session_handle` says, so session() and emit_closed() work even when
            // the caller was given no handle or a bad one.
            self->session_ = session;
        }
        if (self->config_.session_handle == "path") {
            g_variant_builder_add(&results, "{sv}", "session_handle",
                                  g_variant_new_string(session.c_str()));
        } else if (self->config_.session_handle == "bad") {
            g_variant_builder_add(&results, "{sv}", "session_handle",
                                  g_variant_new_string("session one"));
        }
    } else if (m == "Start" && self->config_.streams_present) {
        GVariantBuilder streams;
        g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
        for (const auto& s : self->config_.streams) {
            GVariantBuilder props;
            g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
            if (s.size) {
                g_variant_builder_add(&props, "{sv}", "size",
                                      g_variant_new("(ii)", s.size->first, s.size->second));
            }
            if (s.source_type) {
                g_variant_builder_add(&props, "{sv}", "source_type",
                                      g_variant_new_uint32(*s.source_type));
            }
            // Passing `&props` for the "a{sv}" part also ends that builder, so it needs no
            // g_variant_builder_end of its own.
            g_variant_builder_add(&streams, "(ua{sv})", s.node, &props);
        }
        g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
    }
    g_variant_unref(options);
    self->answer(m, request, g_variant_builder_end(&results));
}

std::vector<std::string> FakePortal::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

// Gives an empty string for a method that has not been called.
std::string FakePortal::options_of(const std::string& method) const {
    std::lock_guard lock(mu_);
    auto it = options_.find(method);
    return it == options_.end() ? std::string() : it->second;
}

std::string FakePortal::parent_window() const {
    std::lock_guard lock(mu_);
    return parent_window_;
}

std::string FakePortal::session() const {
    std::lock_guard lock(mu_);
    return session_;
}

// Needs an earlier CreateSession, because the signal is sent from that session's path. session()
// copies the path and lets go of the lock before anything is sent, and the flush makes sure the
// signal has left before this returns.
void FakePortal::emit_closed() {
    const std::string path = session();
    g_dbus_connection_emit_signal(connection_, nullptr, path.c_str(),
                                  "org.freedesktop.portal.Session", "Closed",
                                  g_variant_new("(a{sv})", nullptr), nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

}  // namespace kestrova::testing
