#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace kestrova_desktop_lib::file_chooser {

// Answers the web view's file-chooser request through a modal native chooser; returns before the
// user answers.
void open(WebKitWebView* view, WebKitFileChooserRequest* request);

// The folder the chooser starts in: the trimmed text of ~/.kestrova/desktop/last-file-folder when
// that names an existing folder.
std::optional<std::string> last_folder();
// Remembers the folder of the first chosen file; an error text when it cannot be written.
std::optional<std::string> remember_folder(const std::string& chosen_file);

}  // namespace kestrova_desktop_lib::file_chooser
