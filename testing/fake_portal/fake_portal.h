#pragma once

// A stand-in for the desktop's screen-cast portal on the session bus (tests run under their own
// bus): it owns org.freedesktop.portal.Desktop on a connection and thread of its own, answers the
// ScreenCast calls as configured, and records what it was asked.

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::testing {

struct FakeStream {
    uint32_t node = 42;
    std::optional<std::pair<int32_t, int32_t>> size = std::pair{641, 481};
    std::optional<uint32_t> source_type = 1u;
};

struct FakePortalConfig {
    // No version: the ScreenCast interface is not there at all.
    std::optional<uint32_t> version = 5u;
    std::optional<uint32_t> source_types = 3u;
    std::optional<uint32_t> cursor_modes = 7u;
    // Answer with a request path other than the one the caller predicts.
    bool move_request_path = false;
    // Response codes by method (0 when not listed); methods listed in `silent` never answer.
    std::map<std::string, uint32_t> codes;
    std::vector<std::string> silent;
    // "path" (a proper session object path), "none" (no session_handle) or "bad" (a string that
    // is not an object path).
    std::string session_handle = "path";
    bool streams_present = true;
    std::vector<FakeStream> streams = {FakeStream{}};
    // OpenPipeWireRemote fails with an error.
    bool refuse_pipewire = false;
};

class FakePortal {
  public:
    explicit FakePortal(FakePortalConfig config = {});
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    // Every method call that reached the fake, as "Interface.Method path".
    std::vector<std::string> calls() const;
    // The options of the last call of `method`, printed as GVariant text.
    std::string options_of(const std::string& method) const;
    // The parent window given to Start.
    std::string parent_window() const;
    // The last session handle handed out.
    std::string session() const;
    // Emits Session.Closed for the last session.
    void emit_closed();

  private:
    void serve();
    static void on_method(GDBusConnection*, const char*, const char*, const char*, const char*,
                          GVariant*, GDBusMethodInvocation*, gpointer);
    static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*,
                                 const char*, GError**, gpointer);
    static GDBusMessage* on_message(GDBusConnection*, GDBusMessage*, gboolean, gpointer);
    void answer(const std::string& method, const std::string& path, GVariant* results);

    FakePortalConfig config_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
    std::map<std::string, std::string> options_;
    std::string parent_window_;
    std::string session_;
    unsigned moved_ = 0;
    std::thread thread_;
};

}  // namespace kestrova::testing
