#include "desktop/commands/module.h"

namespace kestrova_desktop_lib::commands {

std::vector<CommandRecord> updater_commands() {
    return {
        command("update_check", Runs::Task, no_arguments(), unavailable()),
        command("update_install", Runs::Task, no_arguments(), unavailable()),
    };
}

}  // namespace kestrova_desktop_lib::commands
