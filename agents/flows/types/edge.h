// One wire of a flow document.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrova::agents {

using Json = nlohmann::json;

// "default": the type of an edge whose `type` key is absent.
std::string default_edge_type();

struct FlowEdge {
    std::string id;
    std::string source;
    std::string target;
    std::string type = default_edge_type();
    // A plain edge has no source handle; "child-N" marks a numbered child.
    std::optional<std::string> source_handle;
    std::optional<std::string> target_handle;
    std::optional<std::string> parent_id;
    bool animated = false;
    std::optional<std::string> label;

    [[nodiscard]] static std::expected<FlowEdge, std::string> from_json(const Json& value);
};

}  // namespace kestrova::agents
