#pragma once

#include <expected>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/tools_manager/tool.h"

namespace kestrova::sdk {

// The tools an agent (or a whole run) can call, with per-tool settings that are merged into the
// model's arguments. Copies share the same maps, like handles.
class ToolsManager {
  public:
    ToolsManager();

    // Stores the tool under its id, replacing an earlier tool of that id.
    // ("register" itself is a reserved word in C++.)
    void register_tool(std::shared_ptr<Tool> tool);

    // Every registered tool, in map order.
    std::vector<std::shared_ptr<Tool>> list() const;

    // A new registry holding the tools found under `ids` (each once) and no settings, plus the
    // ids that were not found, in the order given. This registry is not changed.
    std::pair<ToolsManager, std::vector<std::string>> select(
        const std::vector<std::string>& ids) const;

    // Stores `value` as the settings of tool `id`, replacing earlier settings. Waits until running
    // calls of this registry have finished.
    void set_tool_config(std::string id, nlohmann::json value);

    std::shared_ptr<Tool> get(std::string_view id) const;

    // Runs tool `id` on `arguments`. With settings stored for the id, the arguments are read as
    // JSON (invalid JSON counts as {}), an object gets the settings' members (settings win), and
    // the result is written back as compact JSON with sorted keys before the call; without settings
    // the text goes to the tool byte for byte. `stop` goes to the tool's call.
    [[nodiscard]] std::expected<std::string, ToolError> execute(std::string_view id,
                                                                std::string_view arguments,
                                                                std::stop_token stop = {}) const;

    // The schema of every registered tool, in map order.
    std::vector<nlohmann::json> tool_schemas() const;

  private:
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    template <class V>
    struct Locked {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, V, StringHash, std::equal_to<>> map;
    };

    std::shared_ptr<Locked<std::shared_ptr<Tool>>> tools_;
    std::shared_ptr<Locked<nlohmann::json>> configs_;
};

}  // namespace kestrova::sdk
