#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/startup/child_env.h"
#include "desktop/startup/say.h"
#include "desktop/startup/sidecars.h"
#include "desktop/updater/state.h"
#include "platform/shell/app.h"

namespace kestrova::desktop {

// What the exit runs before the sidecars are stopped. Left empty, the program's own are used: the
// native screen recorder's stop and the web recorder's close.
struct ExitHooks {
    // Stops a running native recording and waits for its end (at most 6 s).
    std::function<void()> stop_recording;
    // Finishes every web-recorder file that is still open, keeping what was written.
    std::function<void()> close_web_recordings;
};

// The three process slots, filled at start-up and emptied only by the exit.
struct SidecarSlots {
    ServerProcess server;
    TrigProcess trig;
    TasksdProcess tasksd;
};

// The exit, in this order: the native recording, the web recordings, then the children the shell
// started (server, trigger daemon, tasks daemon), each killed and waited for. Nothing here can
// stop the exit and nothing is printed; running it twice does nothing the second time.
void on_exit(SidecarSlots& slots, const ExitHooks& hooks);

struct ApplicationContext;

// Gives the updater commands what they reach of the application: the AppImage record (APPIMAGE,
// APPDIR and the command line, as they are now), the updater built from the configuration, the
// "update-progress" event to every window, the restart request and the console.
void connect_updater(updater::UpdaterState& state, const ApplicationContext& context,
                     const platform::shell::AppHandle& app, std::vector<std::string> args,
                     const Say& say);

// 64 lowercase hexadecimal characters: the simple forms of two random version-4 UUIDs.
std::string make_local_token();

struct RunOptions {
    SidecarSettings sidecars;                        // `exe` empty: the running executable
    std::optional<LoginPathProbe> login_path_probe;  // empty: the login shell's
    ExitHooks exit_hooks;
    Say say = say_to_stderr;
    // The command line, program name first; recorded for the restart after an update.
    std::vector<std::string> args;
    // Called on the main thread once the setup hook has made the window; tests and benchmarks watch
    // the window through it.
    std::function<void(const platform::shell::AppHandle&)> on_window;
};

// The module that also builds the application context (run::inner) holds the program's entry.
// The whole program: environment repair, the application context on its own thread, the local
// token, the sidecars, the application and its event loop, then the exit. Gives the process's exit
// status: the event loop's, or 101 when start-up cannot go on.
int run(RunOptions options);
int run();

}  // namespace kestrova::desktop
