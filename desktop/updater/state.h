#pragma once

// The updater's part of the managed state: the pending update and what the two commands reach of
// the application. Start-up fills in the host once (the AppImage record and the way to build an
// updater before the window exists, the event and restart paths once it does).

#include <mutex>

#include "desktop/updater/service.h"

namespace kestrova::desktop::updater {

class UpdaterState {
  public:
    PendingUpdate pending;

    // A copy of the host as it stands.
    UpdaterHost host() const {
        std::lock_guard lock(mu_);
        return host_;
    }
    template <class Change>
    void configure(Change change) {
        std::lock_guard lock(mu_);
        change(host_);
    }

  private:
    mutable std::mutex mu_;
    // Without a configuration: not an AppImage, and no updater can be built.
    UpdaterHost host_{AppImageRecord{},
                      [] {
                          return std::expected<Updater, std::string>(
                              std::unexpected("the updater is not set up"));
                      },
                      {},
                      {},
                      [](const std::string&) {},
                      {}};
};

}  // namespace kestrova::desktop::updater
