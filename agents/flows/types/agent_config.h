// The settings of an agent node in a flow document.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/types/agent.h"

namespace kestrova::agents {

using Json = nlohmann::json;

// `maxSteps`: a count given as a JSON integer or a string; null is refused.
[[nodiscard]] std::expected<std::uint32_t, std::string> u32_from_str_or_num(const Json& value);
// `temperature`: an optional 32-bit float given as a JSON number or a string; null is none.
[[nodiscard]] std::expected<std::optional<float>, std::string> opt_f32_from_str_or_num(
    const Json& value);

struct FlowAgentConfig {
    std::string system_prompt;
    std::optional<std::string> model;  // the composer's model pick; never the agent's `model`
    std::string provider;
    std::string model_id;
    std::uint32_t max_steps = 50;
    std::optional<float> temperature;
    bool can_stop_feedback = false;
    std::vector<ToolEntry> tools;
    // Any text is taken: known words are parsed here, once; others are kept as written.
    ReasoningFormatSetting reasoning_format =
        ReasoningFormatSetting::parse(default_reasoning_format());
    DeltaTypeSetting delta_type = DeltaTypeSetting::parse(default_delta_type());
    std::optional<std::string> memory_agent;
    bool conversation_memory = false;

    // Reads the settings object; the failure is the reader's fixed text.
    [[nodiscard]] static std::expected<FlowAgentConfig, std::string> from_json(const Json& value);

    // The agent runtime's settings for the node with this id, name and description. The model
    // pick, the memory agent and the conversation flag are the builder's business.
    AgentConfig to_agent_config(std::string_view id, std::string_view name,
                                std::string_view description) const;
};

}  // namespace kestrova::agents
