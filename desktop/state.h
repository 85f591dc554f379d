#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/composer/state.h"
#include "desktop/machine/state.h"
#include "desktop/pixels/sessions.h"
#include "desktop/recorder/recorder.h"
#include "desktop/recorder/web.h"
#include "desktop/updater/state.h"
#include "platform/shell/app.h"

namespace kestrova::desktop {

// The local token made at start-up: 64 lowercase hexadecimal characters, kept only when the desktop
// server was spawned with it. It never changes afterwards, so it is read without a lock.
struct LocalToken {
    std::optional<std::string> value;
};

// The running application, for commands that reach windows outside their own call (events to
// every window, work on the main thread, a window's toolkit window). Set once the application is
// built, before the page can call anything; empty in tests without a window.
class AppLink {
  public:
    void set(platform::shell::AppHandle handle) {
        std::lock_guard lock(mu_);
        handle_ = std::move(handle);
    }
    platform::shell::AppHandle get() const {
        std::lock_guard lock(mu_);
        return handle_;
    }

  private:
    mutable std::mutex mu_;
    platform::shell::AppHandle handle_;
};

// The objects that live for the whole run and that commands reach by type.
struct ManagedState {
    LocalToken local_token;
    // Made over the per-user folder as it is when the state is made; touches no file.
    std::shared_ptr<ComposerState> composer = std::make_shared<ComposerState>();
    // The machine monitor's one sampler slot, empty until the first sample; reads nothing here.
    std::shared_ptr<machine::MachineState> machine = std::make_shared<machine::MachineState>();
    // The image editor's held pictures, none at start and handles counting from 1.
    std::shared_ptr<PixelSessions> pixels = std::make_shared<PixelSessions>();
    // The one native recording, if any.
    std::shared_ptr<recorder::RecorderState> recorder = std::make_shared<recorder::RecorderState>();
    // The web recordings that are open.
    std::shared_ptr<recorder::WebFiles> web_files = std::make_shared<recorder::WebFiles>();
    std::shared_ptr<AppLink> app = std::make_shared<AppLink>();
    // The pending update, first written by update_check; start-up sets up the rest.
    std::shared_ptr<updater::UpdaterState> updater = std::make_shared<updater::UpdaterState>();
};

}  // namespace kestrova::desktop
