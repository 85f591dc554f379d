#pragma once

#include <memory>
#include <optional>
#include <string>

#include "desktop/composer/state.h"
#include "desktop/machine/state.h"

namespace kestrova_desktop_lib {

// The local token made at start-up: 64 lowercase hexadecimal characters, kept only when the desktop
// server was spawned with it. It never changes afterwards, so it is read without a lock.
struct LocalToken {
    std::optional<std::string> value;
};

// The objects that live for the whole run and that commands reach by type.
struct ManagedState {
    LocalToken local_token;
    // Made over the per-user folder as it is when the state is made; touches no file.
    std::shared_ptr<composer::ComposerState> composer = std::make_shared<composer::ComposerState>();
    // The machine monitor's one sampler slot, empty until the first sample; reads nothing here.
    std::shared_ptr<machine::MachineState> machine = std::make_shared<machine::MachineState>();
};

}  // namespace kestrova_desktop_lib
