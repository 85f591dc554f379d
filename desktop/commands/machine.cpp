/*
 * Connects the page to the shared machine object: one command takes a sample in a task, the other
 * stops it from the main thread, so the two calls can overlap.
 */
#include "desktop/commands/module.h"
#include "desktop/machine/records.h"

namespace kestrova::desktop {

std::vector<CommandRecord> machine_commands() {
    return {
        command("machine_sample", Runs::Task, no_arguments(),
                [](auto&&, platform::shell::Invocation& inv, const ManagedState& s) {
                    auto sample = s.machine->sample();
                    // Written out instead of using answer() because the sample must first be
                    // converted to JSON.
                    if (!sample) {
                        inv.responder.reject(std::move(sample.error()));
                        return;
                    }
                    inv.responder.resolve_ordered(machine::to_json(*sample));
                }),
        command("machine_stop", Runs::Main, no_arguments(),
                [](auto&&, platform::shell::Invocation& inv, const ManagedState& s) {
                    s.machine->stop();
                    inv.responder.resolve(json(nullptr));
                }),
    };
}

}  // namespace kestrova::desktop
