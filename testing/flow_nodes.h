#pragma once

// The canvas's own records of nodes and wires, as the page keeps them in a saved or autosaved
// flow, for window tests that start the program on a flow of their own.

#include <string>

#include <nlohmann/json.hpp>

namespace kestrova::testing {

// An agent node at (x, y) with the model pick `model` (null: none picked).
inline nlohmann::json agent_node(const std::string& id, const std::string& name, int x, int y,
                                 const nlohmann::json& model = nullptr) {
    return {{"id", id},
            {"type", "agent"},
            {"position", {{"x", x}, {"y", y}}},
            {"data",
             {{"name", name},
              {"description", ""},
              {"agentConfig",
               {{"systemPrompt", ""},
                {"model", model},
                {"maxSteps", 50},
                {"tools", nlohmann::json::array()},
                {"reasoningFormat", "none"}}}}}};
}

// The message trigger every flow starts from.
inline nlohmann::json trigger_node() {
    return {{"id", "trigger-1"},
            {"type", "message_trigger"},
            {"position", {{"x", 40}, {"y", 160}}},
            {"data", {{"name", "Message"}, {"description", ""}}}};
}

inline nlohmann::json wire(const std::string& id, const std::string& source,
                           const std::string& target) {
    return {{"id", id}, {"source", source}, {"target", target}, {"type", "default"}};
}

}  // namespace kestrova::testing
