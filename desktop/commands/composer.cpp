/*
 * Builds the records that connect the page's composer calls to the operations on the shared
 * ComposerState. For each call the listed arguments are decoded first, in order, and the handler
 * then takes them from a tuple by position, so the argument list and the handler must change
 * together. Nested objects such as relay, memory and bridged have their own readers, which fill a
 * local value and return it only when all of it was read.
 */
#include <map>

#include "agents/flows/store.h"
#include "desktop/commands/module.h"
#include "desktop/composer/binding.h"
#include "desktop/composer/composer.h"
#include "platform/result.h"

namespace kestrova::desktop {
namespace {

[[nodiscard]] platform::shell::Decoded<RelayOpts> read_relay(const json& v) {
    RelayOpts o;
    // Each entry writes straight into a member of o through the reference that into() keeps, so o
    // must be declared before the fields and stay in place until read_record is done. A failure
    // leaves o half filled, but then the error is returned and o is discarded.
    const platform::shell::Field fields[] = {
        {"token", false, into(o.token, &platform::shell::read_string)},
        {"workspaceRoot", true, into(o.workspace_root, &platform::shell::read_path)}};
    if (auto err = platform::shell::read_record(v, "RelayOpts", fields))
        return std::unexpected(*err);
    return o;
}

[[nodiscard]] platform::shell::Decoded<MemoryOpts> read_memory(const json& v) {
    MemoryOpts o;
    // sleepModel is kept as plain JSON: this reader does not look at its shape, whereas the token
    // and the project path go through typed readers.
    const platform::shell::Field fields[] = {
        {"token", false, into(o.token, &platform::shell::read_string)},
        {"sleepModel", true, into(o.sleep_model, &platform::shell::read_any)},
        {"projectPath", true, into(o.project_path, &platform::shell::read_path)}};
    if (auto err = platform::shell::read_record(v, "MemoryOpts", fields))
        return std::unexpected(*err);
    return o;
}

[[nodiscard]] platform::shell::Decoded<BridgedModel> read_bridged_model(const json& v) {
    BridgedModel o;
    // These keys are in snake case, unlike the camel case of the other records here. They are the
    // names the page sends, so they can't be changed on this side alone.
    const platform::shell::Field fields[] = {
        {"base_url", false, into(o.base_url, &platform::shell::read_string)},
        {"api_key", false, into(o.api_key, &platform::shell::read_string)},
        {"model_id", false, into(o.model_id, &platform::shell::read_string)}};
    if (auto err = platform::shell::read_record(v, "BridgedModel", fields))
        return std::unexpected(*err);
    return o;
}

[[nodiscard]] platform::shell::Decoded<std::map<std::string, BridgedModel>> read_bridged(
    const json& v) {
    // Insists on an object, so an array or a string is refused rather than walked. An empty object
    // gives an empty map. The first bad entry ends the read with its error: with a good "a" and a
    // bad "b", the caller gets b's error and no map.
    if (!v.is_object()) return std::unexpected(platform::shell::invalid_type(v, "a map"));
    std::map<std::string, BridgedModel> out;
    for (const auto& [pick, model] : v.items()) {
        auto m = read_bridged_model(model);
        KESTROVA_FORWARD_ERROR(m);
        out.emplace(pick, std::move(*m));
    }
    return out;
}

// Gives mutable access even though the managed state is const, because constness stops at the
// pointer. The pointer must be set, as it is not checked here. Handlers on the main thread and
// handlers in tasks both reach the same object this way.
ComposerState& state_of(const ManagedState& s) {
    return *s.composer;
}

}  // namespace

std::vector<CommandRecord> composer_commands() {
    // Shared by the four commands that take a flow document, each of which keeps its own copy.
    // Those same four pass agents::kMaxFlowDocument as their body cap; the others stay at
    // kSmallBody, 1 MiB.
    const auto definition = Required<json>{"definition", &platform::shell::read_any};
    return {
        command("composer_list_components", Runs::Main, no_arguments(),
                [](auto, platform::shell::Invocation& inv, const ManagedState&) {
                    // The component list has no failure path, so it is resolved directly instead
                    // of through answer(). The ordered form keeps the keys in the order they were
                    // written.
                    inv.responder.resolve_ordered(composer_list_components());
                }),
        command("composer_list_flows", Runs::Main, no_arguments(),
                [](auto, platform::shell::Invocation& inv, const ManagedState& s) {
                    answer(inv, composer_list_flows(state_of(s)));
                }),
        command("composer_get_flow", Runs::Main,
                arguments(Required<std::string>{"id", &platform::shell::read_string}),
                [](auto a, platform::shell::Invocation& inv, const ManagedState& s) {
                    answer(inv, composer_get_flow(state_of(s), std::get<0>(a)));
                }),
        command(
            "composer_save_flow", Runs::Main,
            arguments(Required<std::string>{"id", &platform::shell::read_string}, definition),
            [](auto a, platform::shell::Invocation& inv, const ManagedState& s) {
                // The names bind to the handler's own tuple, so the document can be moved out
                // without a copy; the id is only lent to the call.
                auto& [id, document] = a;
                answer(inv, composer_save_flow(state_of(s), id, std::move(document)));
            },
            agents::kMaxFlowDocument),
        command("composer_delete_flow", Runs::Main,
                arguments(Required<std::string>{"id", &platform::shell::read_string}),
                [](auto a, platform::shell::Invocation& inv, const ManagedState& s) {
                    answer(inv, composer_delete_flow(state_of(s), std::get<0>(a)));
                }),
        command(
            "composer_autosave_flow", Runs::Main, arguments(definition),
            [](auto a, platform::shell::Invocation& inv, const ManagedState& s) {
                answer(inv, composer_autosave_flow(state_of(s), std::move(std::get<0>(a))));
            },
            agents::kMaxFlowDocument),
        command("composer_get_autosave", Runs::Main, no_arguments(),
                [](auto, platform::shell::Invocation& inv, const ManagedState& s) {
                    answer(inv, composer_get_autosave(state_of(s)));
                }),
        command("composer_model_sources", Runs::Task, no_arguments(),
                [](auto, platform::shell::Invocation& inv, const ManagedState& s) {
                    // Runs in a task and takes only the home from the state, so the main thread
                    // does not wait for the sources to be gathered.
                    inv.responder.resolve_ordered(model_sources(state_of(s).home));
                }),
        command("composer_new_conversation", Runs::Main,
                arguments(Required<std::string>{"flowId", &platform::shell::read_string}),
                [](auto a, platform::shell::Invocation& inv, const ManagedState& s) {
                    // Nothing is reported back from this call, so the page gets null once it
                    // returns.
                    composer_new_conversation(state_of(s), std::get<0>(a));
                    inv.responder.resolve(json(nullptr));
                }),
        command(
            "composer_run_flow", Runs::Task,
            arguments(definition, Required<std::string>{"input", &platform::shell::read_string},
                      Optional<std::string>{"workspaceRoot", &platform::shell::read_path}),
            [](auto a, platform::shell::Invocation& inv, const ManagedState& s) {
                auto& [document, input, root] = a;
                // Unlike composer_start_flow_run, this passes only the home and not the whole
                // composer state, and the page's call stays open until the run's outcome is
                // returned.
                answer(inv, composer_run_flow(std::move(document), input, root, state_of(s).home));
            },
            agents::kMaxFlowDocument),
        command(
            "composer_start_flow_run", Runs::Task,
            arguments(definition, Required<std::string>{"input", &platform::shell::read_string},
                      ChannelArg{"onEvent"}, Optional<RelayOpts>{"relay", &read_relay},
                      Optional<std::string>{"workspaceRoot", &platform::shell::read_path},
                      Optional<MemoryOpts>{"memory", &read_memory},
                      Optional<std::map<std::string, BridgedModel>>{"bridged", &read_bridged}),
            [](auto a, platform::shell::Invocation& inv, const ManagedState& s) {
                // The seven names follow the order of the argument list above, and StartRunArgs is
                // then filled by position as well, so an argument added or moved must be changed
                // in all three places. Decoding follows the same order: a bad relay is reported
                // only if definition, input and onEvent were accepted.
                auto& [document, input, channel, relay, root, memory, bridged] = a;
                StartRunArgs run{std::move(document), std::move(input), std::move(channel),
                                 std::move(relay),    std::move(root),  std::move(memory),
                                 std::move(bridged)};
                answer(inv, composer_start_flow_run(state_of(s), std::move(run)));
            },
            agents::kMaxFlowDocument),
        command("composer_stop_flow_run", Runs::Main,
                arguments(Required<std::string>{"runId", &platform::shell::read_string}),
                [](auto a, platform::shell::Invocation& inv, const ManagedState& s) {
                    // The text becomes a RunId only here. The page gets null after the call
                    // whatever the id was, since no result is looked at.
                    composer_stop_flow_run(state_of(s), agents::RunId(std::get<0>(a)));
                    inv.responder.resolve(json(nullptr));
                }),
    };
}

}  // namespace kestrova::desktop
