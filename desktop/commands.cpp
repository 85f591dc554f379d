/*
 * Routes a call to its command by exact name. The first lookup builds a static table from the
 * families' records, and the thread choice, the body cap and the invoke handler all read it. A
 * main command is decoded and answered inside the call, while a task command is moved, still
 * undecoded, into the spawner.
 */
#include "desktop/commands.h"

#include <map>

#include "platform/result.h"
#include "platform/rt.h"

namespace kestrova::desktop {
namespace {

// Every family's records by name, assembled once.
const std::map<std::string_view, CommandRecord>& table() {
    static const std::map<std::string_view, CommandRecord> t = [] {
        std::map<std::string_view, CommandRecord> out;
        for (auto family :
             {&token_commands, &updater_commands, &composer_commands, &machine_commands,
              &recorder_commands, &handoff_commands, &pixels_commands}) {
            // emplace keeps the first record of a name, so a duplicate from a later family is
            // dropped. The keys are views, so a record's name must outlive the table.
            for (auto& record : family()) out.emplace(record.name, std::move(record));
        }
        return out;
    }();
    return t;
}

}  // namespace

std::expected<platform::shell::Channel, std::string> ChannelArg::get(
    const platform::shell::Invocation& inv) const {
    platform::shell::Reader r(inv);
    auto v = r.lookup(key);
    KESTROVA_FORWARD_ERROR(v);
    // A null pointer means the key is absent, which gets a different text from a value of the
    // wrong type.
    if (*v == nullptr)
        return std::unexpected(platform::shell::failure(key, inv.command, r.missing(key)));
    const json& value = **v;
    if (!value.is_string()) {
        return std::unexpected(platform::shell::failure(
            key, inv.command, platform::shell::invalid_type(value, "a channel reference")));
    }
    auto ch = inv.channel(value.get_ref<const std::string&>());
    if (!ch) {
        return std::unexpected(platform::shell::failure(
            key, inv.command, platform::shell::kArgs.invalid_value(value, "a channel reference")));
    }
    return *ch;
}

Runs runs_on(std::string_view command) {
    const auto it = table().find(command);
    return it == table().end() ? Runs::Main : it->second.runs;
}

std::uint64_t body_cap(std::string_view command) {
    const auto it = table().find(command);
    return it == table().end() ? kSmallBody : it->second.max_body;
}

std::string not_available(std::string_view command) {
    return std::string(command) + " is not available yet in this build of Kestrova Rozoda";
}

TaskSpawner runtime_spawner() {
    return [](std::function<void()> work) { (void)platform::rt::spawn(std::move(work)); };
}

platform::shell::InvokeHandler invoke_handler(std::shared_ptr<const ManagedState> state,
                                              TaskSpawner spawn) {
    return [state = std::move(state),
            spawn = std::move(spawn)](platform::shell::Invocation& inv) -> bool {
        const auto it = table().find(inv.command);
        // Returns before inv is moved or answered, so the caller can still deal with a name that
        // has no record.
        if (it == table().end()) return false;
        const CommandRecord& record = it->second;
        if (record.runs == Runs::Main) {
            record.run(inv, *state);
            return true;
        }
        // Nothing of a task command is decoded on the main thread.
        auto moved = std::make_shared<platform::shell::Invocation>(std::move(inv));
        // The work can outlive this call, so it shares ownership of the invocation and the state.
        // Holding record by reference is sound because the table is static and constant once
        // built. The shared pointer also keeps the lambda copyable, as std::function requires.
        spawn([moved, state, &record] {
            try {
                record.run(*moved, *state);
            } catch (const std::exception& e) {
                moved->responder.reject(std::string(moved->command) + " failed: " + e.what());
            }
        });
        return true;
    };
}

}  // namespace kestrova::desktop
