/*
 * Answers the composer's commands by calling the stores, the component catalog and the flow
 * runner, and turns their errors into plain strings. Commands that take a flow id to a file check
 * the id before the store sees it. Starting a run prepares everything on the calling thread, then
 * moves it into a RunTask that works on after the command has answered. The runs table ties start,
 * stop and end together: the id is inserted before the task is spawned, a stop looks it up, and
 * the task removes it after its end event. The one-shot run shares the preparation but works on
 * the caller's thread and returns the whole result.
 */
#include "desktop/composer/composer.h"

#include <cstdio>
#include <exception>
#include <memory>

#include "agent_tools/registry/tool_ids.h"
#include "agents/callbacks/callback_manager.h"
#include "agents/flows/catalog.h"
#include "agents/flows/runner/flow_runner.h"
#include "desktop/composer/forwarder.h"
#include "desktop/composer/prepare.h"
#include "desktop/composer/relay_host.h"
#include "desktop/composer/run_tools.h"
#include "platform/result.h"
#include "platform/rt.h"
#include "platform/uuid.h"
#include "relay/memory.h"

namespace kestrova::desktop {
namespace {

// Every autosave goes under this one id, so each replaces the one before it.
constexpr const char* kAutosaveId = "canvas";

std::string invalid_id(const std::string& id) {
    return "invalid flow id \"" + id + "\"";
}

// The keys stay the model picks as the page sent them, such as "claude_code:". No map gives an
// empty table, so a bridged pick then finds nothing.
BridgedBindings bridged_table(const std::optional<std::map<std::string, BridgedModel>>& bridged) {
    BridgedBindings table;
    if (!bridged) return table;
    for (const auto& [pick, model] : *bridged) {
        table.emplace(pick,
                      DoorBinding{model.base_url, model.api_key, model.model_id, std::nullopt});
    }
    return table;
}

// A stopped run arrives here as an error, so the page sees it as "RunError" and not as a result
// with some status.
void send_end(const platform::shell::Channel& channel,
              const std::expected<agents::PipelineRun, agents::AgentError>& result) {
    Json end;
    if (result) {
        end = Json{{"type", "RunResult"},
                   {"status", std::string(agents::to_string(result->status))},
                   {"output", result->output}};
    } else {
        end = Json{{"type", "RunError"}, {"error", agents::to_string(result.error())}};
    }
    (void)channel.send(end);
}

// The memory's sleep after the run: only when some call was recorded, and only with a model to
// do it; what it reports goes to standard error, never to the page (the run has ended there).
void sleep_worn(const std::shared_ptr<relay::OrganMemory>& memory,
                const std::optional<Json>& model) {
    if (!memory || !memory->has_calls()) return;
    if (!model) {
        std::fputs("[composer] memory: not slept \xE2\x80\x94 no background model is set\n",
                   stderr);
        return;
    }
    // The closure owns a copy of the model and a share of the memory, so neither depends on the
    // caller's references. The join below keeps the run's task waiting until the sleep is over.
    auto task =
        platform::rt::spawn_blocking([memory, model = *model] { return memory->sleep(model); });
    auto lines = task.join();
    // A failed task becomes a list of one line, so the loop below prints both outcomes. The new
    // list is built from the error before the assignment replaces it.
    if (!lines)
        lines = std::vector<std::string>{"memory: sleep task failed: " + lines.error().message};
    for (const auto& line : *lines) std::fprintf(stderr, "[composer] %s\n", line.c_str());
}

// Everything one started run owns while its task runs.
struct RunTask {
    std::unique_ptr<agents::FlowRunner> runner;
    std::string input;
    agents::RunId run_id;
    platform::shell::Channel channel;
    std::shared_ptr<RunTable> runs;
    std::shared_ptr<relay::OrganMemory> memory;
    std::optional<Json> sleep_model;

    // The order matters: the end event goes out first, then the channel and the runner are let go,
    // and only then does the id leave the table. The sleep comes last because it can take long,
    // and the run is no longer listed meanwhile. An exception also ends in a "RunError", so the
    // page is not left waiting.
    void operator()() {
        try {
            send_end(channel, runner->run(input));
        } catch (const std::exception& e) {
            (void)channel.send(Json{{"type", "RunError"}, {"error", std::string(e.what())}});
        } catch (...) {
            (void)channel.send(
                Json{{"type", "RunError"}, {"error", "the run failed unexpectedly"}});
        }
        channel = platform::shell::Channel();
        // The memory outlives the runner through this task's own shared pointer, which the sleep
        // below needs.
        runner.reset();
        runs->remove(run_id);
        sleep_worn(memory, sleep_model);
    }
};

}  // namespace

OrderedJson composer_list_components() {
    auto groups = agents::component_catalog();
    for (auto& group : groups) {
        for (auto& entry : group.components) {
            if (entry.node_type != "tool") continue;
            const auto id = tools::id_for_name(entry.name);
            // A tool whose name has no registered id gets nullopt, and its JSON then has no
            // "toolId" key.
            entry.tool_id = id ? std::optional<std::string>(std::string(*id)) : std::nullopt;
        }
    }
    return agents::to_json(groups);
}

std::expected<OrderedJson, std::string> composer_list_flows(const ComposerState& state) {
    auto list = state.flows.list();
    if (!list) return std::unexpected(std::move(list.error().message));
    OrderedJson out = OrderedJson::array();
    for (const auto& envelope : *list) out.push_back(envelope.to_json());
    return out;
}

std::expected<Json, std::string> composer_get_flow(const ComposerState& state,
                                                   const std::string& id) {
    // The id becomes part of a file name, so one like "../x" must be refused before the store is
    // asked.
    if (!agents::is_valid_flow_id(id)) return std::unexpected(invalid_id(id));
    auto document = state.flows.get(id);
    if (!document) return std::unexpected(std::move(document.error().message));
    // The outer value tells whether reading worked, the inner one whether there is such a flow.
    // Both end as errors here, with different texts.
    if (!*document) return std::unexpected("flow \"" + id + "\" not found");
    return std::move(**document);
}

std::expected<OrderedJson, std::string> composer_save_flow(ComposerState& state,
                                                           const std::string& id, Json definition) {
    if (!agents::is_valid_flow_id(id)) return std::unexpected(invalid_id(id));
    // The id argument wins over an "id" inside the definition: saving {"id":"other"} as
    // "my-flow_1" stores "my-flow_1".
    auto envelope = state.flows.put(id, std::move(definition));
    if (!envelope) return std::unexpected(std::move(envelope.error().message));
    return envelope->to_json();
}

std::expected<void, std::string> composer_delete_flow(ComposerState& state, const std::string& id) {
    if (!agents::is_valid_flow_id(id)) return std::unexpected(invalid_id(id));
    auto removed = state.flows.delete_flow(id);
    if (!removed) return std::unexpected(std::move(removed.error().message));
    return {};
}

std::expected<void, std::string> composer_autosave_flow(ComposerState& state, Json definition) {
    auto envelope = state.autosave.put(kAutosaveId, std::move(definition));
    if (!envelope) return std::unexpected(std::move(envelope.error().message));
    return {};
}

std::expected<Json, std::string> composer_get_autosave(const ComposerState& state) {
    auto document = state.autosave.get(kAutosaveId);
    if (!document) return std::unexpected(std::move(document.error().message));
    // Having no autosave yet is normal, so it answers JSON null where composer_get_flow would
    // reject.
    return *document ? std::move(**document) : Json(nullptr);
}

void composer_new_conversation(ComposerState& state, const std::string& flow_id) {
    state.forget_conversations(flow_id);
}

std::expected<agents::RunId, std::string> composer_start_flow_run(ComposerState& state,
                                                                  StartRunArgs args) {
    const BridgedBindings bridged = bridged_table(args.bridged);
    agents::CallbackManager callbacks;
    // The channel is passed without a move because it is needed again below, for "RunLane" and for
    // the task.
    callbacks.register_callback(std::make_shared<ChannelForwarder>(args.on_event));

    std::unique_ptr<agents::FlowRunner> runner;
    const char* lane = "in-process";
    if (args.relay) {
        // Every agent turn goes to the cloud; the run itself has no providers and no tools, and
        // the command's own project folder is not used (the relay settings name theirs).
        auto prepared = prepare_relay_run(std::move(args.definition), bridged, state.home);
        KESTROVA_FORWARD_ERROR(prepared);
        auto executor = std::make_shared<DoorTurnExecutor>(
            args.relay->token, args.relay->workspace_root, std::move(prepared->bindings));
        runner = std::make_unique<agents::FlowRunner>(std::move(prepared->definition),
                                                      llm::LlmProviderManager(),
                                                      sdk::ToolsManager(), callbacks, false);
        runner->set_turn_executor(std::move(executor));
        lane = "relay";
    } else {
        auto prepared = prepare_run(std::move(args.definition), bridged, state.home);
        KESTROVA_FORWARD_ERROR(prepared);
        // The tools are read from the definition, so this must come before the definition is moved
        // into the runner.
        auto tools = build_run_tools(prepared->definition, args.workspace_root);
        KESTROVA_FORWARD_ERROR(tools);
        runner = std::make_unique<agents::FlowRunner>(std::move(prepared->definition),
                                                      std::move(prepared->providers),
                                                      std::move(*tools), callbacks, false);
    }

    // From here on nothing can fail: the page learns everything else from the run's end event.
    (void)args.on_event.send(Json{{"type", "RunLane"}, {"lane", lane}});
    agents::RunId run_id(platform::uuid::new_v4());
    // Conversations are looked up by flow id, so runs of the same flow share them, even when they
    // overlap.
    runner->set_conversations(state.conversations_for(runner->flow().id));

    std::shared_ptr<relay::OrganMemory> memory;
    std::optional<Json> sleep_model;
    // Without an agent that wears memory the memory options are ignored, and both variables stay
    // empty, which makes sleep_worn return at once.
    if (args.memory && runner->wears_memory()) {
        memory = std::make_shared<relay::OrganMemory>(std::move(args.memory->token), run_id,
                                                      std::move(args.memory->project_path));
        runner->set_memory_wear(memory);
        sleep_model = std::move(args.memory->sleep_model);
    }

    // The run's one stop: listed for composer_stop_flow_run, its token handed down by the runner
    // to every step, model stream and tool call.
    std::stop_source stop;
    // The table's copy and the runner's copy share one stop state. Inserting must come before the
    // spawn: a quick run could otherwise remove its id first and leave a stale entry behind.
    state.runs->insert(run_id, stop);
    runner->set_cancel(std::move(stop));

    (void)platform::rt::spawn(RunTask{std::move(runner), std::move(args.input), run_id,
                                      std::move(args.on_event), state.runs, std::move(memory),
                                      std::move(sleep_model)});
    return run_id;
}

void composer_stop_flow_run(ComposerState& state, const agents::RunId& run_id) {
    (void)state.runs->stop(run_id);
}

std::expected<OrderedJson, std::string> composer_run_flow(
    Json definition, const std::string& input, const std::optional<std::string>& workspace_root,
    const std::filesystem::path& home) {
    // The empty table means that a flow with a bridged model pick is refused here.
    auto prepared = prepare_run(std::move(definition), BridgedBindings{}, home);
    KESTROVA_FORWARD_ERROR(prepared);
    auto tools = build_run_tools(prepared->definition, workspace_root);
    KESTROVA_FORWARD_ERROR(tools);

    agents::FlowRunner runner(std::move(prepared->definition), std::move(prepared->providers),
                              std::move(*tools), agents::CallbackManager(), false);
    auto run = runner.run(input);
    if (!run) return std::unexpected(agents::to_string(run.error()));

    OrderedJson steps = OrderedJson::array();
    // Each step passes through text to reach the ordered type. Bytes that are not valid UTF-8 are
    // replaced in the dump, which would otherwise throw.
    for (const auto& step : run->steps)
        steps.push_back(OrderedJson::parse(
            step.to_json().dump(-1, ' ', false, Json::error_handler_t::replace)));
    OrderedJson reply = OrderedJson::object();
    // The ordered object keeps insertion order, so these assignments fix the order of the keys in
    // the answer.
    reply["runId"] = run->run_id;
    reply["status"] = std::string(agents::to_string(run->status));
    reply["output"] = run->output;
    reply["steps"] = std::move(steps);
    return reply;
}

}  // namespace kestrova::desktop
