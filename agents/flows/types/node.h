// One node of a flow document: its kind, place on the canvas and settings.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/flows/types/agent_config.h"
#include "agents/types/agent.h"

namespace kestrova::agents {

using Json = nlohmann::json;

// The node kinds, in their fixed order.
enum class FlowNodeType {
    Agent,
    FeedbackLoop,
    LinearPipeline,
    ParallelPipeline,
    Route,
    MessageTrigger,
    LoopMessageTrigger,
    ImageInput,
    TextOutput,
    TextAppendOutput,
    ToolResultOutput,
    ReasoningOutput,
    EventsOutput,
    ChatOutput,
    BasicMemory,
    Group,
    Flow,
    Tool,
};

inline constexpr std::size_t kFlowNodeTypeCount = 18;

// Every kind in order.
std::span<const FlowNodeType> all_node_types();
// The kind's snake_case word ("linear_pipeline" for LinearPipeline).
std::string_view node_type_name(FlowNodeType type);
// The kind for a word as a document writes it ("pipeline" is also LinearPipeline).
std::optional<FlowNodeType> node_type_from_word(std::string_view word);

bool is_trigger(FlowNodeType type);    // message_trigger, loop_message_trigger
bool is_container(FlowNodeType type);  // group, flow

struct FlowPosition {
    double x = 0.0;
    double y = 0.0;
};

struct FlowNodeStyle {
    std::optional<double> width;
    std::optional<double> height;
};

// `maxIterations`: an optional count given as a JSON integer or a string; null is none.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, std::string> optional_u32_from_str_or_num(
    const Json& value);

struct FlowNodeData {
    std::string name;
    std::string description;
    std::optional<FlowAgentConfig> agent_config;
    std::optional<std::uint32_t> max_iterations;
    std::vector<std::string> reads;
    std::optional<std::string> writes;
    std::optional<Json> payload;  // kind-specific properties, kept as given
    std::optional<std::string> parent_pipeline;
    std::optional<std::string> output_agent_id;

    // The pictures the payload declares under "images", with its "detail" ("auto" means none).
    std::vector<ImageRef> declared_images() const;
};

struct FlowNode {
    std::string id;
    FlowNodeType type = FlowNodeType::Agent;
    FlowPosition position;
    FlowNodeData data;
    std::optional<std::string> parent_id;
    std::optional<FlowNodeStyle> style;

    [[nodiscard]] static std::expected<FlowNode, std::string> from_json(const Json& value);
};

}  // namespace kestrova::agents
