#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/composer/door_binding.h"

namespace kestrova::desktop {

// The most either model file may hold; a larger one is refused with "providers.json is larger
// than 1 MiB" (or custom-models.json), without being read whole.
inline constexpr std::uint64_t kMaxModelFile = std::uint64_t{1} << 20;

// Bindings the page serves itself, by the whole model pick.
using BridgedBindings = std::map<std::string, DoorBinding, std::less<>>;

// The model pick of an agent node: the first non-empty text of data.agentConfig.model,
// data.payload.model and data.model.
std::optional<std::string> node_model_pick(const nlohmann::json& node);

// Resolves one pick to its endpoint: desktop-bridged agents only from `bridged`; "kind:model"
// from USER/providers.json; anything else (or a kind with no entry) from USER/custom-models.json,
// both below `home`. Both files are read afresh on every call; a file it looks at that is past
// kMaxModelFile, or is not a regular file ("<path> is not a regular file"), fails the binding. The
// error is the sentence the user sees; it never holds a key.
[[nodiscard]] std::expected<DoorBinding, std::string> pick_binding(
    const nlohmann::json& node, const std::string& pick, const BridgedBindings& bridged,
    const std::filesystem::path& home);

// The user's two model files as the page's suggestions and help see them:
// {"providers": {"file", "state", "problem", "kinds"}, "customModels": {"file", "state",
// "problem", "ids"}}. "state" is "missing", "unreadable" (also a file past kMaxModelFile, or one
// that is not a regular file), "invalid" or "ok"; "problem" is the reason when it is not "ok" (a
// parse error names its place only, never the text around it); "kinds" and "ids" list the
// entries' names in file order without repeats. Never a URL or a key.
nlohmann::ordered_json model_sources(const std::filesystem::path& home);

}  // namespace kestrova::desktop
