/*
 * Answers a web page's request for files with a native GTK dialog. `open` turns the web view's
 * request into a Request with two closures, and `show` builds the dialog and returns at once. The
 * state then waits in a heap-allocated Pending until GTK calls `respond`, which runs one closure
 * and frees everything. The folder of the first chosen file is written to a small file on the way,
 * and the next `show` reads it as its starting place.
 */
#include "desktop/handoffs/file_chooser.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>
#include <utility>

#include "platform/os.h"
#include "platform/text.h"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;

// What must outlive `show` until the user answers. It is made there and deleted at the end of
// `respond`; `dialog` carries the reference that `respond` gives back.
struct Pending {
    Request request;
    std::optional<fs::path> memo;
    GtkFileChooserNative* dialog;
};

void respond(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
        for (GSList* it = files; it != nullptr; it = it->next) {
            // Files without a local path (a remote location) cannot be handed to the page.
            if (char* path = g_file_get_path(G_FILE(it->data))) {
                paths.push_back(platform::text::lossy(path));
                g_free(path);
            }
        }
        // The list and a reference to each file in it belong to the caller, so both are released.
        g_slist_free_full(files, g_object_unref);
    }
    // Covers a cancelled or closed dialog, and also an accepted choice in which no file had a
    // local path: the page must get an answer either way.
    if (paths.empty()) {
        if (p->request.cancel) p->request.cancel();
    } else {
        // Failing to keep the folder is only logged, and the page still gets its files. The first
        // path alone decides the folder.
        if (auto err = remember_folder(p->memo, paths.front())) {
            std::fprintf(stderr, "[file chooser] the last folder could not be kept: %s\n",
                         err->c_str());
        }
        if (p->request.select) p->request.select(paths);
    }
    // `dialog` and `p->dialog` are the same object: it is destroyed first, then its last reference
    // held here is dropped, and `p` goes last because it is still read for that. Deleting `p` also
    // drops the closures and whatever they hold.
    gtk_native_dialog_destroy(dialog);
    g_object_unref(p->dialog);
    delete p;
}

// The toolkit's own dialog, which the native chooser shows wherever no desktop portal answers. It
// is made with the chooser, so it is the one chooser dialog among the windows made since `before`.
GtkWindow* own_dialog(GList* before) {
    GtkWindow* found = nullptr;
    GList* now = gtk_window_list_toplevels();
    for (GList* it = now; it != nullptr; it = it->next) {
        // The old windows are compared by address only. With no new dialog the result stays null
        // and the caller skips the fitting.
        if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && g_list_find(before, it->data) == nullptr)
            found = GTK_WINDOW(it->data);
    }
    g_list_free(now);
    return found;
}

// Keeps the dialog on the screen of `parent`: no larger than its work area and centred on the
// parent there. A window manager would do so itself; without one the dialog's own default size,
// reckoned from the font, can be taller than a small screen.
void fit_to_screen(GtkWindow* dialog, GtkWindow* parent) {
    // The monitor is looked for in turn: the one showing the parent, the primary one, then the
    // first in the list. A parent not yet realized has no GdkWindow, and some displays report no
    // primary monitor. If none is found, the dialog keeps the toolkit's own size and place.
    GdkDisplay* display =
        parent != nullptr ? gtk_widget_get_display(GTK_WIDGET(parent)) : gdk_display_get_default();
    if (display == nullptr) return;
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* placed = parent != nullptr ? gtk_widget_get_window(GTK_WIDGET(parent)) : nullptr)
        monitor = gdk_display_get_monitor_at_window(display, placed);
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width <= 0 || area.height <= 0) return;
    GdkGeometry geo{};
    geo.max_width = area.width;
    geo.max_height = area.height;
    gtk_window_set_geometry_hints(dialog, nullptr, &geo, GDK_HINT_MAX_SIZE);
    gtk_window_set_position(dialog, GTK_WIN_POS_CENTER_ON_PARENT);
}

}  // namespace

// An empty home is refused because joining onto it would give a path relative to the current
// directory.
std::optional<fs::path> memory(const std::optional<std::string>& home) {
    if (!home || home->empty()) return std::nullopt;
    return fs::path(*home) / ".kestrova" / "desktop" / "last-file-folder";
}

std::optional<fs::path> memory() {
    const char* home = g_get_home_dir();
    if (home == nullptr) return std::nullopt;
    return memory(std::string(home));
}

std::optional<std::string> start_folder(const std::optional<fs::path>& memo) {
    if (!memo) return std::nullopt;
    auto text = platform::os::read_all(*memo);
    if (!text) return std::nullopt;
    const std::string folder(platform::text::trim_unicode(*text));
    std::error_code ec;
    // The error_code form returns false where the other would throw, for instance on a folder that
    // may not be searched.
    if (folder.empty() || !fs::is_directory(folder, ec)) return std::nullopt;
    return folder;
}

std::optional<std::string> remember_folder(const std::optional<fs::path>& memo,
                                           const std::string& chosen_file) {
    if (!memo) return "no home directory";
    std::error_code ec;
    fs::create_directories(memo->parent_path(), ec);  // a failure shows in the write below
    std::FILE* f = std::fopen(memo->c_str(), "wb");
    if (f == nullptr) return platform::os::error_text(errno);
    const std::string folder = fs::path(chosen_file).parent_path().string();
    const bool wrote = std::fwrite(folder.data(), 1, folder.size(), f) == folder.size();
    // Saved now, because fclose may change errno.
    const int write_err = errno;
    // fclose runs whether or not the write worked, so the file is closed on both paths. A short
    // text usually stays in the buffer until then, so a full disk may show only here. The reason
    // of a failed write goes before that of a failed close.
    if (std::fclose(f) != 0 || !wrote) {
        return platform::os::error_text(wrote ? errno : write_err);
    }
    return std::nullopt;
}

std::string filter_name(const std::vector<std::string>& mime_types) {
    static constexpr std::pair<std::string_view, std::string_view> kFamilies[] = {
        {"image/", "Pictures"},
        {"video/", "Videos"},
        {"audio/", "Sound files"},
        {"text/", "Text files"},
    };
    for (const auto& [prefix, name] : kFamilies) {
        // all_of holds for an empty list, which would otherwise be named "Pictures". A mix such as
        // "image/png" and "text/csv" fits no family and falls through to the general name.
        const bool all = !mime_types.empty() &&
                         std::all_of(mime_types.begin(), mime_types.end(),
                                     [&](const std::string& t) { return t.starts_with(prefix); });
        if (all) return std::string(name);
    }
    return "Files this page accepts";
}

void show(GtkWindow* parent, Request request, std::optional<fs::path> memo) {
    // Has to be taken before the chooser is made, since its dialog is recognized by being absent
    // from this list.
    GList* before = gtk_window_list_toplevels();
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(request.multiple ? "Open files" : "Open file", parent,
                                    GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    if (GtkWindow* own = own_dialog(before)) fit_to_screen(own, parent);
    g_list_free(before);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), request.multiple);
    if (request.filter != nullptr) {
        // A filter without a name would be listed as "Untitled filter".
        if (gtk_file_filter_get_name(request.filter) == nullptr) {
            gtk_file_filter_set_name(request.filter, filter_name(request.mime_types).c_str());
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), request.filter);
        GtkFileFilter* all = gtk_file_filter_new();
        gtk_file_filter_set_name(all, "All files");
        gtk_file_filter_add_pattern(all, "*");
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), all);
        // With two filters in the list, the page's own is the one selected at first; "All files"
        // is there for the user to switch to.
        gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(dialog), request.filter);
    }
    if (const auto folder = start_folder(memo)) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder->c_str());
    }
    // The reference from gtk_file_chooser_native_new keeps the dialog alive until it answers.
    auto* pending = new Pending{std::move(request), std::move(memo), dialog};
    // Connected before the dialog is shown, so no answer can be missed. `request` and `memo` have
    // been moved from by now and must not be used below.
    g_signal_connect(dialog, "response", G_CALLBACK(&respond), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void open(WebKitWebView* view, WebKitFileChooserRequest* request) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    // For a view that is not inside a window, the topmost widget is no window, and the dialog
    // opens without a parent.
    GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    // Keeps the request alive after this function returns; the deleter of `held` gives this
    // reference back.
    g_object_ref(request);
    // The request is released by whichever answer comes; the other closure is dropped unused.
    auto held = std::shared_ptr<WebKitFileChooserRequest>(request, &g_object_unref);
    Request r;
    r.multiple = webkit_file_chooser_request_get_select_multiple(request);
    r.filter = webkit_file_chooser_request_get_mime_types_filter(request);
    if (const gchar* const* types = webkit_file_chooser_request_get_mime_types(request)) {
        for (; *types != nullptr; ++types) r.mime_types.emplace_back(*types);
    }
    r.select = [held](const std::vector<std::string>& paths) {
        // WebKit takes a null-terminated array. Its entries point into `paths`, so they are valid
        // only during this call.
        std::vector<const gchar*> argv;
        for (const auto& p : paths) argv.push_back(p.c_str());
        argv.push_back(nullptr);
        webkit_file_chooser_request_select_files(held.get(), argv.data());
    };
    r.cancel = [held] { webkit_file_chooser_request_cancel(held.get()); };
    show(parent, std::move(r), memory());
}

}  // namespace kestrova::desktop
