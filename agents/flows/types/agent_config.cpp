/*
 * Reads an agent node's JSON settings and later hands them to the agent runtime. from_json pairs
 * each accepted key, and its alias if it has one, with a small reader that writes one member of a
 * local config; read_record runs that table over the object. A reader answers with a failure text
 * or with nothing, and a failure drops the half-filled config. The number helpers let a setting
 * arrive as a JSON number or as text. to_agent_config works on a config already read and only
 * copies.
 */
#include "agents/flows/types/agent_config.h"

#include <array>

#include "agents/flows/types/json_read.h"
#include "platform/result.h"

namespace kestrova::agents {

std::expected<std::uint32_t, std::string> u32_from_str_or_num(const Json& value) {
    return platform::json::count(value);
}

// Null is handled first because it means no temperature, not a wrong type. Numbers are narrowed to
// 32 bits, so 1e300 is accepted and becomes infinity.
std::expected<std::optional<float>, std::string> opt_f32_from_str_or_num(const Json& value) {
    if (value.is_null()) return std::optional<float>{};
    if (value.is_number()) return std::optional<float>{platform::json::to_f32(value.get<double>())};
    if (value.is_string()) {
        auto parsed = platform::json::real_text(value.get_ref<const std::string&>());
        KESTROVA_FORWARD_ERROR(parsed);
        return std::optional<float>{*parsed};
    }
    return std::unexpected(std::string("expected number or string"));
}

namespace {

// A settings word: any text, parsed into its setting once.
template <class Enum>
platform::json::Outcome read_word(const Json& value, SettingWord<Enum>& out) {
    std::string word;
    if (auto failure = read_text(value, word)) return failure;
    out = SettingWord<Enum>::parse(word);
    return std::nullopt;
}

}  // namespace

std::expected<FlowAgentConfig, std::string> FlowAgentConfig::from_json(const Json& value) {
    FlowAgentConfig c;
    // The readers hold references to c, so the table must be used before c is returned. The false
    // flag makes a key optional: when it is absent the member keeps its initializer, such as 50
    // for max_steps.
    const std::array<platform::json::Field, 12> fields{{
        {"systemPrompt", "system_prompt", false,
         [&](const Json& v) { return read_text(v, c.system_prompt); }},
        {"model", "", false, [&](const Json& v) { return read_opt_text(v, c.model); }},
        {"provider", "", false, [&](const Json& v) { return read_text(v, c.provider); }},
        {"modelId", "model_id", false, [&](const Json& v) { return read_text(v, c.model_id); }},
        {"maxSteps", "max_steps", false,
         [&](const Json& v) -> platform::json::Outcome {
             auto n = u32_from_str_or_num(v);
             if (!n) return std::move(n.error());
             c.max_steps = *n;
             return std::nullopt;
         }},
        {"temperature", "", false,
         [&](const Json& v) -> platform::json::Outcome {
             auto t = opt_f32_from_str_or_num(v);
             if (!t) return std::move(t.error());
             c.temperature = *t;
             return std::nullopt;
         }},
        {"canStopFeedback", "can_stop_feedback", false,
         [&](const Json& v) { return read_bool(v, c.can_stop_feedback); }},
        {"tools", "", false,
         [&](const Json& v) -> platform::json::Outcome {
             if (!v.is_array()) return invalid_type(v, "a sequence");
             c.tools.clear();
             c.tools.reserve(v.size());
             for (const auto& element : v) {
                 // The first bad entry ends the read with its own error text; entries already
                 // stored go away with c.
                 auto entry = ToolEntry::from_json(element);
                 if (!entry) return std::move(entry.error());
                 c.tools.push_back(std::move(*entry));
             }
             return std::nullopt;
         }},
        {"reasoningFormat", "reasoning_format", false,
         [&](const Json& v) { return read_word(v, c.reasoning_format); }},
        {"deltaType", "delta_type", false,
         [&](const Json& v) { return read_word(v, c.delta_type); }},
        {"memoryAgent", "memory_agent", false,
         [&](const Json& v) { return read_opt_text(v, c.memory_agent); }},
        {"conversationMemory", "conversation_memory", false,
         [&](const Json& v) { return read_bool(v, c.conversation_memory); }},
    }};
    if (auto failure = read_record(value, "FlowAgentConfig", fields)) {
        return std::unexpected(std::move(*failure));
    }
    return c;
}

// Members are copied, not moved, so the settings stay whole for a caller that still needs model or
// memory_agent.
AgentConfig FlowAgentConfig::to_agent_config(std::string_view id, std::string_view name,
                                             std::string_view description) const {
    AgentConfig config;
    config.id = AgentId(std::string(id));
    config.name = std::string(name);
    config.description = std::string(description);
    config.system_prompt = system_prompt;
    config.provider = provider;
    config.model_id = model_id;
    config.tools = tools;
    config.reasoning_format = reasoning_format;
    config.delta_type = delta_type;
    config.temperature = temperature;
    config.max_steps = max_steps;
    config.can_stop_feedback = can_stop_feedback;
    return config;
}

}  // namespace kestrova::agents
