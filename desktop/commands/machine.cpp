#include "desktop/commands/module.h"

namespace kestrova_desktop_lib::commands {

std::vector<CommandRecord> machine_commands() {
    return {
        command("machine_sample", Runs::Task, no_arguments(), unavailable()),
        command("machine_stop", Runs::Main, no_arguments(), unavailable()),
    };
}

}  // namespace kestrova_desktop_lib::commands
