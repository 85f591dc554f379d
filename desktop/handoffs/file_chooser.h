#pragma once

// The desktop's own file chooser in place of the web view's dialog. It starts in the folder the
// user last picked from (kept in ~/.kestrova/desktop/last-file-folder) and hands the chosen
// paths to the page.

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::desktop {

// Answers the web view's file-chooser request through a modal native chooser; returns before the
// user answers.
void open(WebKitWebView* view, WebKitFileChooserRequest* request);

// The last-folder file below `home`; none without a home.
std::optional<std::filesystem::path> memory(const std::optional<std::string>& home);
// The last-folder file of this user.
std::optional<std::filesystem::path> memory();

// The folder to start in: the trimmed text of the last-folder file when it names an existing
// folder. Missing or unreadable files and vanished folders give nothing, silently.
std::optional<std::string> start_folder(const std::optional<std::filesystem::path>& memo);
// Keeps the folder of `chosen_file` in the last-folder file (its folder created first); the
// error's text when it cannot be written.
std::optional<std::string> remember_folder(const std::optional<std::filesystem::path>& memo,
                                           const std::string& chosen_file);

// What a chooser is asked for, apart from the web view's request object.
struct Request {
    bool multiple = false;
    GtkFileFilter* filter = nullptr;  // the page's filter, borrowed; may be null
    // The page's accepted types ("image/*", "text/csv", ...); they name a filter that came
    // without a name, as the web view's does.
    std::vector<std::string> mime_types;
    std::function<void(const std::vector<std::string>&)> select;
    std::function<void()> cancel;
};

// The name a chooser shows for a filter of these types: "Pictures", "Videos", "Sound files" or
// "Text files" when every type is of that family, else "Files this page accepts".
std::string filter_name(const std::vector<std::string>& mime_types);

// Shows the native chooser for `request` over `parent` (may be null), starting in the folder
// kept in `memo`; the answer arrives later through `select` or `cancel`, exactly once.
void show(GtkWindow* parent, Request request, std::optional<std::filesystem::path> memo);

}  // namespace kestrova::desktop
