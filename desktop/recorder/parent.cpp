/*
 * Gets a text identifier for a GTK window on the main thread and hands it to a caller that waits
 * for it. export_handle queues a step that finds the window, picks the X11 or Wayland way by its
 * GObject type name, and answers through a shared HandleChannel: at once for X11, from GDK's
 * callback for Wayland. A failure along the way ends as the empty text. release later withdraws a
 * Wayland export by the same main-thread route.
 */
#include "desktop/recorder/parent.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include "platform/text.h"

namespace kestrova::desktop::recorder {

void HandleChannel::send(std::string text) {
    {
        std::lock_guard lock(mu_);
        // The first text wins; a text that comes after it, or after close(), is dropped.
        if (value_ || closed_) return;
        value_ = std::move(text);
    }
    cv_.notify_all();
}

void HandleChannel::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::string HandleChannel::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return value_.has_value() || closed_; });
    // The value is copied and stays in the channel, so a second wait gives the same text at once.
    // A text sent before close() is still returned.
    return value_.value_or(std::string());
}

ExportSlot::~ExportSlot() {
    // Null once exported() has taken the sender, so a slot freed after its callback closes
    // nothing.
    if (sender) sender->close();
}

Gdk Gdk::lookup() {
    Gdk gdk;
    gdk.get_xid =
        reinterpret_cast<decltype(gdk.get_xid)>(::dlsym(RTLD_DEFAULT, "gdk_x11_window_get_xid"));
    gdk.export_handle = reinterpret_cast<decltype(gdk.export_handle)>(
        ::dlsym(RTLD_DEFAULT, "gdk_wayland_window_export_handle"));
    gdk.unexport_handle = reinterpret_cast<decltype(gdk.unexport_handle)>(
        ::dlsym(RTLD_DEFAULT, "gdk_wayland_window_unexport_handle"));
    return gdk;
}

void exported(GdkWindow*, const char* handle, gpointer data) {
    auto* slot = static_cast<ExportSlot*>(data);
    const std::string text = handle != nullptr ? platform::text::lossy(handle) : "";
    std::shared_ptr<HandleChannel> sender;
    {
        std::lock_guard lock(slot->mu);
        // Taken under the slot's lock but used after it, so the channel's lock is not nested
        // inside this one.
        sender = std::move(slot->sender);
        slot->sender.reset();
    }
    if (sender) sender->send(text.empty() ? std::string() : "wayland:" + text);
}

void free_slot(gpointer data) {
    delete static_cast<ExportSlot*>(data);
}

void export_request(GdkWindow* window, std::string_view type_name, const Gdk& gdk,
                    std::shared_ptr<HandleChannel> sender) {
    if (type_name.find("X11") != std::string_view::npos) {
        sender->send(gdk.get_xid != nullptr ? fmt::format("x11:{:x}", gdk.get_xid(window))
                                            : std::string());
        return;
    }
    if (type_name.find("Wayland") != std::string_view::npos) {
        if (gdk.export_handle == nullptr) {
            sender->send(std::string());
            return;
        }
        auto* slot = new ExportSlot;
        slot->sender = sender;
        // On success GDK owns the slot and frees it through free_slot; on refusal it is deleted
        // below.
        if (!gdk.export_handle(window, exported, slot, free_slot)) {
            // GDK will not call back and does not keep the slot.
            {
                std::lock_guard lock(slot->mu);
                slot->sender.reset();
            }
            sender->send(std::string());
            delete slot;
        }
        return;
    }
    sender->send(std::string());
}

std::optional<std::pair<GdkWindow*, std::string>> gdk_window(GtkWindow* window) {
    if (window == nullptr) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // A window that is not realised has no GdkWindow yet.
    if (gdk == nullptr) return std::nullopt;
    g_object_ref(gdk);
    return std::pair{gdk, std::string(G_OBJECT_TYPE_NAME(gdk))};
}

std::string export_handle(const Shell& shell, std::chrono::milliseconds limit) {
    auto channel = std::make_shared<HandleChannel>();
    if (!shell.run_on_main) return {};
    // The step holds its own share of the channel and a copy of the window function, because it
    // may still run after the wait has timed out and this call has returned.
    const bool queued = shell.run_on_main([channel, window = shell.window] {
        auto found = gdk_window(window ? window() : nullptr);
        if (!found) {
            channel->send(std::string());
            return;
        }
        export_request(found->first, found->second, Gdk::lookup(), channel);
        g_object_unref(found->first);
    });
    // Without a queued step nobody would send, and the wait would use up the whole limit.
    if (!queued) return {};
    return channel->wait(limit);
}

void release(const Shell& shell, const std::string& handle) {
    // The text only decides whether to act; the export is withdrawn by window, not by handle.
    if (handle.size() < 8 || !handle.starts_with("wayland:") || !shell.run_on_main) return;
    (void)shell.run_on_main([window = shell.window] {
        auto found = gdk_window(window ? window() : nullptr);
        if (!found) return;
        if (auto unexport = Gdk::lookup().unexport_handle) unexport(found->first);
        g_object_unref(found->first);
    });
}

}  // namespace kestrova::desktop::recorder
