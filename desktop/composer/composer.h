#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/composer/state.h"
#include "platform/shell/ipc.h"

// The composer's commands: flow files, the palette, conversations, and flow runs.
namespace kestrova::desktop {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The records of a run's optional arguments, as the page sends them.
struct RelayOpts {
    std::string token;
    std::optional<std::string> workspace_root;
};
struct MemoryOpts {
    std::string token;
    std::optional<Json> sleep_model;
    std::optional<std::string> project_path;
};
struct BridgedModel {
    std::string base_url;
    std::string api_key;
    std::string model_id;
};

struct StartRunArgs {
    Json definition;
    std::string input;
    platform::shell::Channel on_event;
    std::optional<RelayOpts> relay;
    std::optional<std::string> workspace_root;
    std::optional<MemoryOpts> memory;
    std::optional<std::map<std::string, BridgedModel>> bridged;
};

OrderedJson composer_list_components();
[[nodiscard]] std::expected<OrderedJson, std::string> composer_list_flows(
    const ComposerState& state);
[[nodiscard]] std::expected<Json, std::string> composer_get_flow(const ComposerState& state,
                                                                 const std::string& id);
[[nodiscard]] std::expected<OrderedJson, std::string> composer_save_flow(ComposerState& state,
                                                                         const std::string& id,
                                                                         Json definition);
[[nodiscard]] std::expected<void, std::string> composer_delete_flow(ComposerState& state,
                                                                    const std::string& id);
[[nodiscard]] std::expected<void, std::string> composer_autosave_flow(ComposerState& state,
                                                                      Json definition);
[[nodiscard]] std::expected<Json, std::string> composer_get_autosave(const ComposerState& state);
void composer_new_conversation(ComposerState& state, const std::string& flow_id);

// Prepares the run (anything that fails rejects, with nothing sent on the channel), sends
// "RunLane", starts the run as a task and gives its id at once. The channel then gets the run's
// events and exactly one "RunResult" or "RunError". The provider files are read below the
// state's per-user folder.
[[nodiscard]] std::expected<agents::RunId, std::string> composer_start_flow_run(
    ComposerState& state, StartRunArgs args);

// Always succeeds; the run, when it is still listed, stops at once.
void composer_stop_flow_run(ComposerState& state, const agents::RunId& run_id);

// Runs the flow to its end with no events, conversations or stop, and answers
// {"runId","status","output","steps"}. The provider files are read below `home`.
[[nodiscard]] std::expected<OrderedJson, std::string> composer_run_flow(
    Json definition, const std::string& input, const std::optional<std::string>& workspace_root,
    const std::filesystem::path& home);

}  // namespace kestrova::desktop
