// Run events: everything that happens during a flow run is reported as one of
// these. The UI reads their JSON form, so keys and value kinds are fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "agents/types/agent.h"
#include "agents/types/id.h"
#include "llm_core/types.h"

namespace kestrova::agents {

using Json = nlohmann::json;

// Why an agent run ended.
enum class CompletionReason { FinalAnswer, StopFeedback, MaxSteps };

// "final_answer", "stop_feedback", "max_steps".
std::string_view to_string(CompletionReason reason);

// One run event. Every kind starts with node_id and node_type; the JSON form
// is an object tagged by "type" with the kind's name and snake_case fields,
// optional fields left out when absent.
struct CallbackEvent {
    struct AgentInit {
        NodeId node_id;
        std::string node_type, name, provider, model_id, input, system_prompt;
        bool can_stop_feedback = false;
    };
    struct AgentCompleted {
        NodeId node_id;
        std::string node_type, name;
        AgentPayload payload;
        CompletionReason reason = CompletionReason::FinalAnswer;
        std::uint64_t duration_ms = 0;
    };
    struct AgentError {
        NodeId node_id;
        std::string node_type, name, error;
        std::uint64_t duration_ms = 0;
    };
    struct BeforeLlmCall {
        NodeId node_id;
        std::string node_type;
        std::uint32_t step = 0;
    };
    struct AfterLlmCall {
        NodeId node_id;
        std::string node_type;
        std::uint32_t step = 0;
        bool is_final = false;
        std::uint32_t tool_count = 0;
        std::string content;
        std::optional<std::string> reasoning;
        std::uint64_t duration_ms = 0;
        std::optional<llm::Usage> usage;
    };
    struct BeforeToolCall {
        NodeId node_id;
        std::string node_type, tool_name, tool_args;
    };
    struct AfterToolCall {
        NodeId node_id;
        std::string node_type, tool_name, result;
        bool success = false;
        std::uint64_t duration_ms = 0;
    };
    struct PipelineStart {
        NodeId node_id;
        std::string node_type, name;
    };
    struct PipelineStepStart {
        NodeId node_id;
        std::string node_type;
        std::uint32_t step = 0;
        std::string node_name;
    };
    struct PipelineStepDone {
        NodeId node_id;
        std::string node_type;
        std::uint32_t step = 0;
        std::string node_name;
        std::uint64_t duration_ms = 0;
    };
    struct PipelineStepError {
        NodeId node_id;
        std::string node_type;
        std::uint32_t step = 0;
        std::string node_name, error;
    };
    struct PipelineCompleted {
        NodeId node_id;
        std::string node_type;
        std::uint64_t duration_ms = 0;
        std::optional<AgentPayload> payload;
    };
    struct PipelineError {
        NodeId node_id;
        std::string node_type, error;
    };
    struct FeedbackLoopIteration {
        NodeId node_id;
        std::string node_type;
        std::uint32_t iteration = 0;
        std::uint32_t max_iterations = 0;
    };
    struct LlmDelta {
        NodeId node_id;
        std::string node_type, delta_type, content;
    };
    struct NodeOutput {
        NodeId node_id;
        std::string node_type;
        AgentPayload payload;
    };
    struct MemoryUpdated {
        NodeId node_id;
        std::string node_type, summary;
        std::uint64_t message_count = 0;
    };
    struct WaitingForInput {
        NodeId node_id;
        std::string node_type;
        std::uint32_t iteration = 0;
    };

    // The kinds in their fixed order (the order is also the kind's number).
    using Kind =
        std::variant<AgentInit, AgentCompleted, AgentError, BeforeLlmCall, AfterLlmCall,
                     BeforeToolCall, AfterToolCall, PipelineStart, PipelineStepStart,
                     PipelineStepDone, PipelineStepError, PipelineCompleted, PipelineError,
                     FeedbackLoopIteration, LlmDelta, NodeOutput, MemoryUpdated, WaitingForInput>;

    Kind kind;

    template <class T>
    requires std::is_constructible_v<Kind, T&&> &&
        (!std::is_same_v<std::remove_cvref_t<T>, CallbackEvent>)CallbackEvent(T&& event)
        : kind(std::forward<T>(event)) {}  // NOLINT: implicit on purpose

    // The kind's name exactly as the "type" key carries it ("AgentInit", ...).
    std::string_view type_name() const;
    const NodeId& node_id() const;
    const std::string& node_type() const;

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(kind);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&kind);
    }

    // The JSON object of the event; keys come out sorted by name.
    Json to_json() const;
};

}  // namespace kestrova::agents
