/*
 * Lets a page's file input pick local files through the desktop's own dialog, starting in the
 * folder used last. open shows the dialog and returns; its response handler later passes the
 * chosen paths, or a cancel, to the web view's request and releases what open kept alive. The
 * folder travels between runs through a small text file: remember_folder writes it after a choice,
 * and last_folder reads it before the next dialog.
 */
#include "desktop/file_chooser.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace kestrova_desktop_lib::file_chooser {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> memo_path() {
    const char* home = g_get_home_dir();
    if (home == nullptr || home[0] == '\0') return std::nullopt;
    return fs::path(home) / ".kestrova" / "desktop" / "last-file-folder";
}

std::string trim(std::string s) {
    const char* ws = " \t\r\n\f\v";
    // For text of only white space this first erase already empties the string, and the npos case
    // below then erases from 0.
    s.erase(0, s.find_first_not_of(ws));
    const size_t end = s.find_last_not_of(ws);
    s.erase(end == std::string::npos ? 0 : end + 1);
    return s;
}

// Carries both references from open to the response handler, which drops them and deletes this.
struct Pending {
    WebKitFileChooserRequest* request;
    GtkFileChooserNative* dialog;
};

}  // namespace

std::optional<std::string> last_folder() {
    const auto path = memo_path();
    if (!path) return std::nullopt;
    std::ifstream in(*path);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string folder = trim(ss.str());
    std::error_code ec;
    // The error_code overload makes a vanished or unreachable folder count as no folder instead of
    // throwing.
    if (folder.empty() || !fs::is_directory(folder, ec)) return std::nullopt;
    return folder;
}

std::optional<std::string> remember_folder(const std::string& chosen_file) {
    const auto path = memo_path();
    if (!path) return "no home folder";
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);  // a failure shows in the write below
    std::ofstream out(*path, std::ios::trunc);
    out << fs::path(chosen_file).parent_path().string();
    // Flushing before the test brings out write errors that buffering would hide until the
    // destructor.
    out.flush();
    if (!out) return "cannot write " + path->string();
    return std::nullopt;
}

void open(WebKitWebView* view, WebKitFileChooserRequest* request) {
    const bool multiple = webkit_file_chooser_request_get_select_multiple(request);
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(multiple ? "Open files" : "Open file", parent,
                                    GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request)) {
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(dialog), filter);
        // The page's filter is preselected; this second one lets the user reach files that the
        // first would hide.
        GtkFileFilter* all = gtk_file_filter_new();
        gtk_file_filter_set_name(all, "All files");
        gtk_file_filter_add_pattern(all, "*");
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), all);
    }
    if (const auto folder = last_folder()) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder->c_str());
    }
    // The request must outlive this function, since the user answers later; the handler gives this
    // reference back.
    g_object_ref(request);
    auto* pending = new Pending{request, dialog};
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            if (response == GTK_RESPONSE_ACCEPT) {
                std::vector<std::string> files;
                GSList* list = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                for (GSList* it = list; it != nullptr; it = it->next) {
                    files.emplace_back(static_cast<char*>(it->data));
                }
                g_slist_free_full(list, g_free);
                // argv points into the strings of files, so it is filled only once files has
                // stopped growing. The null entry marks its end.
                std::vector<const gchar*> argv;
                for (const auto& f : files) argv.push_back(f.c_str());
                argv.push_back(nullptr);
                webkit_file_chooser_request_select_files(p->request, argv.data());
                if (!files.empty()) {
                    if (auto err = remember_folder(files.front())) {
                        std::fprintf(stderr,
                                     "[file chooser] the last folder could not be kept: %s\n",
                                     err->c_str());
                    }
                }
            } else {
                // Any response but accept, closing the dialog included, ends the request as
                // cancelled, so that the page is not left waiting.
                webkit_file_chooser_request_cancel(p->request);
            }
            g_object_unref(p->request);
            g_object_unref(p->dialog);
            delete p;
        }),
        pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace kestrova_desktop_lib::file_chooser
