#pragma once

// What the recorder needs of the window shell, as plain operations, so that the recorder does not
// depend on how the shell is reached and tests can stand in for it.

#include <gtk/gtk.h>

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova::desktop::recorder {

struct Shell {
    // Any thread: sends the event to every window; false when it could not be sent.
    std::function<bool(std::string_view event, const nlohmann::ordered_json& payload)> emit;
    // Any thread: runs the step on the main thread; false when the main thread cannot be reached.
    std::function<bool(std::function<void()> step)> run_on_main;
    // Main thread only: the GTK window of the window that made the call; null when unknown.
    std::function<GtkWindow*()> window;
};

}  // namespace kestrova::desktop::recorder
