/*
 * Keeps tools by id and runs them, mixing stored settings into the arguments on the way. Tools and
 * settings sit in separate maps with a reader-writer lock each. A call locks the tools only for
 * the lookup, then holds the settings lock shared until the tool returns, so many calls can
 * overlap while a settings change waits.
 */
#include "sdk/tools_manager/tools_manager.h"

#include <mutex>

#include <fmt/format.h>

#include "platform/json.h"

namespace kestrova::sdk {

using Json = nlohmann::json;

std::string ToolError::to_string() const {
    switch (kind) {
        case Kind::ToolNotFound:
            return fmt::format("Tool not found: {}", message);
        case Kind::ExecutionFailed:
            return fmt::format("Execution failed: {}", message);
        case Kind::Request:
            break;
    }
    return fmt::format("Request error: {}", message);
}

// Both maps are allocated here and held by shared pointer, so a copied manager uses the same maps
// and the same locks.
ToolsManager::ToolsManager()
    : tools_(std::make_shared<Locked<std::shared_ptr<Tool>>>()),
      configs_(std::make_shared<Locked<Json>>()) {}

// A null tool is ignored. The id is copied out first because the map owns its key and the tool
// pointer is moved into the same call.
void ToolsManager::register_tool(std::shared_ptr<Tool> tool) {
    if (!tool) return;
    std::string id(tool->id());
    std::unique_lock lock(tools_->mutex);
    tools_->map.insert_or_assign(std::move(id), std::move(tool));
}

std::vector<std::shared_ptr<Tool>> ToolsManager::list() const {
    std::shared_lock lock(tools_->mutex);
    std::vector<std::shared_ptr<Tool>> out;
    out.reserve(tools_->map.size());
    for (const auto& [id, tool] : tools_->map) out.push_back(tool);
    return out;
}

// Only the source needs locking, as no other thread can reach the new registry yet. The tools
// themselves are shared, not copied. An unknown id that is asked for twice is reported twice.
std::pair<ToolsManager, std::vector<std::string>> ToolsManager::select(
    const std::vector<std::string>& ids) const {
    ToolsManager picked;
    std::vector<std::string> missing;
    std::shared_lock lock(tools_->mutex);
    for (const std::string& id : ids) {
        auto it = tools_->map.find(id);
        if (it == tools_->map.end()) {
            missing.push_back(id);
        } else {
            picked.tools_->map.insert_or_assign(id, it->second);
        }
    }
    return {std::move(picked), std::move(missing)};
}

// A tool must not call this on its own registry from inside execute: its thread would wait for the
// shared lock it already holds.
void ToolsManager::set_tool_config(std::string id, Json value) {
    std::unique_lock lock(configs_->mutex);
    configs_->map.insert_or_assign(std::move(id), std::move(value));
}

std::shared_ptr<Tool> ToolsManager::get(std::string_view id) const {
    std::shared_lock lock(tools_->mutex);
    auto it = tools_->map.find(id);
    // The returned pointer keeps the tool alive after the lock is released, even if another tool
    // then replaces it.
    return it == tools_->map.end() ? nullptr : it->second;
}

std::expected<std::string, ToolError> ToolsManager::execute(std::string_view id,
                                                            std::string_view arguments,
                                                            std::stop_token stop) const {
    std::shared_ptr<Tool> tool = get(id);  // the tools lock is released here
    if (!tool) return std::unexpected(ToolError::tool_not_found(std::string(id)));

    // The settings stay read-locked for the whole call, so they cannot change under a running tool.
    std::shared_lock lock(configs_->mutex);
    auto it = configs_->map.find(id);
    // The settings lock is held through this call too, so a settings change waits even for tools
    // that have none.
    if (it == configs_->map.end()) return tool->execute(arguments, std::move(stop));

    const Json& settings = it->second;
    auto parsed = platform::json::parse(arguments);
    Json args = parsed ? std::move(*parsed) : Json::object();
    // Null or empty settings skip the merge, yet the arguments are still parsed and written back
    // below. Members merge at the top level only: a settings value replaces the whole argument of
    // the same key.
    if (args.is_object() && settings.is_object() && !settings.empty()) {
        for (const auto& [key, value] : settings.items()) args[key] = value;
    }
    std::string merged;
    // dump throws when a string holds invalid UTF-8, which settings may contain; the failure
    // becomes an error result and the tool is not run.
    try {
        merged = args.dump();
    } catch (const Json::exception& e) {
        return std::unexpected(
            ToolError::execution_failed(fmt::format("Failed to merge tool config: {}", e.what())));
    }
    return tool->execute(merged, std::move(stop));
}

std::vector<Json> ToolsManager::tool_schemas() const {
    std::shared_lock lock(tools_->mutex);
    std::vector<Json> out;
    out.reserve(tools_->map.size());
    // schema() runs under the shared tools lock, so a tool must not register tools in this
    // registry from there.
    for (const auto& [id, tool] : tools_->map) out.push_back(tool->schema());
    return out;
}

}  // namespace kestrova::sdk
