// The record of one pipeline run: its steps, its status and the context through which steps
// pass their outputs to one another.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/types/agent.h"
#include "agents/types/id.h"

namespace kestrova::agents {

using Json = nlohmann::json;
using SystemTime = std::chrono::system_clock::time_point;

enum class PipelineStatus { Running, Completed, Failed };

// "Running", "Completed", "Failed".
std::string_view to_string(PipelineStatus status);

// The run's blackboard: payloads by key. Keys with a fixed meaning: "input" (the run's input),
// "_input" (the flow's input with its pictures, or a feedback loop's input), "_stop", every
// step's output key and every step's node id.
struct PipelineContext {
    std::unordered_map<std::string, AgentPayload> values;

    // Stores the payload under the key, replacing what was there.
    void set(std::string_view key, AgentPayload payload);
    // set() with a text-only payload.
    void set_text(std::string_view key, std::string text);
    // One key: its text (empty when missing). Several keys: "key: text" lines of the present,
    // non-empty ones joined by "\n". No keys: empty.
    std::string resolve_text(const std::vector<std::string>& keys) const;
    // Drops the pictures under the key, keeping text and tool results.
    void clear_images(std::string_view key);

    const AgentPayload* find(std::string_view key) const;
};

// One executed step.
struct PipelineStep {
    NodeId node_id;
    std::string node_name;
    std::vector<std::string> reads;  // the keys read, or the single "_prev"
    std::string writes;
    std::string input;
    std::string output;  // empty when the step failed
    std::optional<std::string> error;
    std::uint64_t duration_ms = 0;
    std::uint32_t index = 0;
    PipelineStatus status = PipelineStatus::Completed;

    // Sorted snake_case keys; "error" only when present.
    Json to_json() const;
};

struct PipelineRun {
    RunId run_id;  // UUID v4
    NodeId pipeline_id;
    std::string pipeline_name;
    std::string input;
    std::string output;
    std::vector<PipelineStep> steps;  // in the order the steps finished
    PipelineContext context;
    SystemTime started_at;
    std::optional<SystemTime> completed_at;
    PipelineStatus status = PipelineStatus::Running;

    // A running run started now whose context holds only "input".
    static PipelineRun make(const NodeId& pipeline_id, std::string_view pipeline_name,
                            std::string_view input);

    // Marks the run failed with this text as its output, completed now.
    void fail(std::string error_text);
};

}  // namespace kestrova::agents
