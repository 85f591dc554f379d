#include "desktop/commands/module.h"
#include "desktop/updater/service.h"

namespace kestrova_desktop_lib::commands {

std::vector<CommandRecord> updater_commands() {
    return {
        command("update_check", Runs::Task, no_arguments(),
                [](auto&&, Invocation& inv, const ManagedState& s) {
                    auto info = updater::update_check(s.updater->host(), s.updater->pending);
                    if (!info) {
                        inv.responder.reject(std::move(info.error()));
                        return;
                    }
                    inv.responder.resolve_ordered(*info);
                }),
        command("update_install", Runs::Task, no_arguments(),
                [](auto&&, Invocation& inv, const ManagedState& s) {
                    auto done = updater::update_install(s.updater->host(), s.updater->pending);
                    if (!done) {
                        inv.responder.reject(std::move(done.error()));
                        return;
                    }
                    inv.responder.resolve(json(nullptr));
                }),
    };
}

}  // namespace kestrova_desktop_lib::commands
