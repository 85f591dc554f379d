#pragma once

// The identifier of the application's window that the desktop's picker is placed over:
// "x11:{xid}" or "wayland:{handle}", or empty when none can be made. The backend functions of GDK
// are looked up by name at run time, so the program needs neither backend.

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/recorder/shell.h"

namespace kestrova::desktop::recorder {

// Carries the one handle text from the main thread to the waiting side.
class HandleChannel {
  public:
    void send(std::string text);
    // Closed without a value: the waiting side answers the empty text.
    void close();
    // The text, or the empty text when closed or when `limit` passed first.
    std::string wait(std::chrono::milliseconds limit);

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::string> value_;
    bool closed_ = false;
};

// The sending end, shared between the export request and GDK's callback: whichever takes it first
// sends, exactly once. Dropping a slot that still holds it closes the channel.
struct ExportSlot {
    std::mutex mu;
    std::shared_ptr<HandleChannel> sender;

    ~ExportSlot();
};

using ExportedCallback = void (*)(GdkWindow*, const char*, gpointer);
struct Gdk {
    unsigned long (*get_xid)(GdkWindow*) = nullptr;
    gboolean (*export_handle)(GdkWindow*, ExportedCallback, gpointer, GDestroyNotify) = nullptr;
    void (*unexport_handle)(GdkWindow*) = nullptr;

    // The functions of the running process, each null when its backend is not there.
    static Gdk lookup();
};

// GDK's export callback and the slot's destroy function.
void exported(GdkWindow* window, const char* handle, gpointer slot);
void free_slot(gpointer slot);

// The export request on the main thread, for a GDK window of GObject type `type_name`.
void export_request(GdkWindow* window, std::string_view type_name, const Gdk& gdk,
                    std::shared_ptr<HandleChannel> sender);

// The GDK window of the calling window and the name of its type (a reference is taken).
std::optional<std::pair<GdkWindow*, std::string>> gdk_window(GtkWindow* window);

inline constexpr std::chrono::seconds kExportLimit{2};

// The handle of the calling window; takes at most `limit`.
std::string export_handle(const Shell& shell, std::chrono::milliseconds limit = kExportLimit);
// Withdraws a Wayland export; does nothing for other handles. Does not wait.
void release(const Shell& shell, const std::string& handle);

}  // namespace kestrova::desktop::recorder
