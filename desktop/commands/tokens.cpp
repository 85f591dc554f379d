#include "core/tasksd_door.h"
#include "desktop/commands/module.h"

namespace kestrova_desktop_lib::commands {

std::vector<CommandRecord> token_commands() {
    return {
        command("local_token", Runs::Main, no_arguments(),
                [](auto, Invocation& inv, const ManagedState& s) {
                    inv.responder.resolve(s.local_token.value ? json(*s.local_token.value)
                                                              : json(nullptr));
                }),
        command("tasksd_token", Runs::Main, no_arguments(),
                [](auto, Invocation& inv, const ManagedState&) {
                    const auto token = kestrova_core::tasksd_door::read_token();
                    inv.responder.resolve(token ? json(*token) : json(nullptr));
                }),
    };
}

}  // namespace kestrova_desktop_lib::commands
