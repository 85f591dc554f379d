/*
 * Answers two token requests with a JSON string, or null when there is no token, taking one from
 * the managed state and the other from read_token().
 */
#include "core/tasksd_door.h"
#include "desktop/commands/module.h"

namespace kestrova::desktop {

std::vector<CommandRecord> token_commands() {
    return {
        command("local_token", Runs::Main, no_arguments(),
                [](auto, platform::shell::Invocation& inv, const ManagedState& s) {
                    inv.responder.resolve(s.local_token.value ? json(*s.local_token.value)
                                                              : json(nullptr));
                }),
        command("tasksd_token", Runs::Main, no_arguments(),
                [](auto, platform::shell::Invocation& inv, const ManagedState&) {
                    // Read on each call and not kept, so a change to the token file shows in the
                    // next answer.
                    const auto token = core::read_token();
                    inv.responder.resolve(token ? json(*token) : json(nullptr));
                }),
    };
}

}  // namespace kestrova::desktop
