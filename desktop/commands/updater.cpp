#include "desktop/commands/module.h"
#include "desktop/updater/service.h"

namespace kestrova_desktop_lib::commands {

std::vector<CommandRecord> updater_commands() {
    return {
        command("update_check", Runs::Task, no_arguments(),
                [](auto&&, Invocation& inv, const ManagedState& s) {
                    answer(inv, updater::update_check(s.updater->host(), s.updater->pending));
                }),
        command("update_install", Runs::Task, no_arguments(),
                [](auto&&, Invocation& inv, const ManagedState& s) {
                    answer(inv, updater::update_install(s.updater->host(), s.updater->pending));
                }),
    };
}

}  // namespace kestrova_desktop_lib::commands
