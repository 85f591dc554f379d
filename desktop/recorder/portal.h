#pragma once

// The client of the desktop's screen-cast portal: a session, the desktop's own picker, and the
// PipeWire connection and node that the recording reads. Everything runs on the recording thread;
// the portal's signals are dispatched through the main context that thread iterates.

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::desktop::recorder {

// The caller gave up while the desktop was still asking the user, or a failure with its text.
struct PortalError {
    bool cancelled = false;
    std::string text;

    static PortalError Cancelled() { return PortalError{true, {}}; }
    static PortalError failure(std::string text) { return PortalError{false, std::move(text)}; }
};

struct PortalStream {
    uint32_t node_id = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t source_type = 0;  // 1 monitor, 2 window, 0 unknown
};

// A GVariant reference owned by its holder.
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

using CancelTest = std::function<bool()>;

// Process-wide, 1 first: every request and session token is different within the process.
inline std::atomic<uint32_t> NEXT_TOKEN{1};
// "kestrova_{pid}_{n}".
std::string next_token();

// The session handle as an object path, or "The desktop gave an unusable session name: {}".
[[nodiscard]] std::expected<void, std::string> object_path(std::string_view handle);

inline constexpr std::chrono::seconds kSetupTimeout{30};
inline constexpr std::chrono::seconds kPickerTimeout{3600};

class Portal {
  public:
    // The session bus, with `context` (the calling thread's own) dispatching the signals.
    [[nodiscard]] static std::expected<Portal, std::string> connect(GMainContext* context);

    Portal(Portal&& other) noexcept;
    Portal& operator=(Portal&& other) noexcept;
    Portal(const Portal&) = delete;
    Portal& operator=(const Portal&) = delete;
    ~Portal();

    // "version", "AvailableSourceTypes" or "AvailableCursorModes" of the ScreenCast interface.
    std::optional<uint32_t> property_u32(const char* name);

    [[nodiscard]] std::expected<std::string, PortalError> create_session();
    std::expected<void, PortalError> select_sources(const std::string& session, uint32_t wanted);
    [[nodiscard]] std::expected<std::vector<PortalStream>, PortalError> start(
        const std::string& session, const std::string& parent_window, const CancelTest& cancel);
    // A fresh PipeWire descriptor, owned by the caller.
    [[nodiscard]] std::expected<int, std::string> open_pipewire_remote(const std::string& session);
    // Sets the flag when the desktop closes the session; the id is removed with unwatch.
    unsigned watch_closed(const std::string& session, std::shared_ptr<bool> closed);
    void unwatch(unsigned subscription);
    void close_session(const std::string& session);

    // One portal request: calls `method` of the ScreenCast interface, then waits for the Response
    // signal of its request object until the time-out or until `cancel` answers true. Gives the
    // results (an a{sv} dictionary).
    [[nodiscard]] std::expected<Variant, PortalError> request(const char* method,
                                                              GVariant* parameters,
                                                              const std::string& handle_token,
                                                              std::chrono::milliseconds timeout,
                                                              const CancelTest& cancel);

    // The unique bus name without ':' and with '_' for '.', as request paths carry it.
    const std::string& sender_name() const { return sender_; }

  private:
    Portal(GDBusConnection* connection, GMainContext* context, std::string sender);
    void close_request(const std::string& path);

    GDBusConnection* connection_ = nullptr;
    GMainContext* context_ = nullptr;
    std::string sender_;
};

}  // namespace kestrova::desktop::recorder
