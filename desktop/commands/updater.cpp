/*
 * Both commands hand the updater's host and its shared pending slot to the operation and answer
 * with the result; a check has to find an update first, as an install with nothing pending is
 * rejected.
 */
#include "desktop/commands/module.h"
#include "desktop/updater/service.h"

namespace kestrova::desktop {

std::vector<CommandRecord> updater_commands() {
    return {
        command("update_check", Runs::Task, no_arguments(),
                [](auto&&, platform::shell::Invocation& inv, const ManagedState& s) {
                    answer(inv, updater::update_check(s.updater->host(), s.updater->pending));
                }),
        command("update_install", Runs::Task, no_arguments(),
                [](auto&&, platform::shell::Invocation& inv, const ManagedState& s) {
                    answer(inv, updater::update_install(s.updater->host(), s.updater->pending));
                }),
    };
}

}  // namespace kestrova::desktop
