/*
 * Turns run events into the JSON objects that the UI reads. CallbackEvent::to_json writes the type
 * name and the two node keys shared by the kinds, then std::visit picks the fields overload that
 * adds the rest. The type name comes from a table indexed by the variant's position, so the table
 * and the variant have to keep the same order.
 */
#include "agents/callbacks/callback_events.h"

namespace kestrova::agents {

namespace {

using E = CallbackEvent;

// Names in the order of the kinds.
constexpr std::string_view kTypeNames[] = {
    "AgentInit",         "AgentCompleted",        "AgentError",        "BeforeLlmCall",
    "AfterLlmCall",      "BeforeToolCall",        "AfterToolCall",     "PipelineStart",
    "PipelineStepStart", "PipelineStepDone",      "PipelineStepError", "PipelineCompleted",
    "PipelineError",     "FeedbackLoopIteration", "LlmDelta",          "NodeOutput",
    "MemoryUpdated",     "WaitingForInput",
};
// Catches a kind added or removed without its name. It compares counts alone, so two names in
// swapped places would still compile and mislabel both events.
static_assert(std::size(kTypeNames) == std::variant_size_v<E::Kind>);

// Wraps the form that fills an output argument, so that usage can be assigned in one expression.
Json usage_json(const llm::Usage& usage) {
    Json out;
    llm::to_json(out, usage);
    return out;
}

// One overload per kind, each adding just its own keys. A kind without an overload does not
// compile, because to_json calls fields for every alternative of the variant.
void fields(Json& j, const E::AgentInit& e) {
    j["name"] = e.name;
    j["provider"] = e.provider;
    j["model_id"] = e.model_id;
    j["input"] = e.input;
    j["system_prompt"] = e.system_prompt;
    j["can_stop_feedback"] = e.can_stop_feedback;
}
void fields(Json& j, const E::AgentCompleted& e) {
    j["name"] = e.name;
    j["payload"] = to_json(e.payload);
    j["reason"] = to_string(e.reason);
    j["duration_ms"] = e.duration_ms;
}
void fields(Json& j, const E::AgentError& e) {
    j["name"] = e.name;
    j["error"] = e.error;
    j["duration_ms"] = e.duration_ms;
}
void fields(Json& j, const E::BeforeLlmCall& e) {
    j["step"] = e.step;
}
void fields(Json& j, const E::AfterLlmCall& e) {
    j["step"] = e.step;
    j["is_final"] = e.is_final;
    j["tool_count"] = e.tool_count;
    j["content"] = e.content;
    // The value is read only when present; otherwise the key is left out instead of being written
    // as null.
    if (e.reasoning) j["reasoning"] = *e.reasoning;
    j["duration_ms"] = e.duration_ms;
    if (e.usage) j["usage"] = usage_json(*e.usage);
}
void fields(Json& j, const E::BeforeToolCall& e) {
    j["tool_name"] = e.tool_name;
    // Written as the string it is, not parsed, so arguments such as {"q":1} appear in the JSON
    // with escaped quotes.
    j["tool_args"] = e.tool_args;
}
void fields(Json& j, const E::AfterToolCall& e) {
    j["tool_name"] = e.tool_name;
    j["result"] = e.result;
    j["success"] = e.success;
    j["duration_ms"] = e.duration_ms;
}
void fields(Json& j, const E::PipelineStart& e) {
    j["name"] = e.name;
}
void fields(Json& j, const E::PipelineStepStart& e) {
    j["step"] = e.step;
    j["node_name"] = e.node_name;
}
void fields(Json& j, const E::PipelineStepDone& e) {
    j["step"] = e.step;
    j["node_name"] = e.node_name;
    j["duration_ms"] = e.duration_ms;
}
void fields(Json& j, const E::PipelineStepError& e) {
    j["step"] = e.step;
    j["node_name"] = e.node_name;
    j["error"] = e.error;
}
void fields(Json& j, const E::PipelineCompleted& e) {
    j["duration_ms"] = e.duration_ms;
    // A pipeline that ends without a payload has no such key, which differs from one that ends
    // with an empty payload.
    if (e.payload) j["payload"] = to_json(*e.payload);
}
void fields(Json& j, const E::PipelineError& e) {
    j["error"] = e.error;
}
void fields(Json& j, const E::FeedbackLoopIteration& e) {
    j["iteration"] = e.iteration;
    j["max_iterations"] = e.max_iterations;
}
void fields(Json& j, const E::LlmDelta& e) {
    j["delta_type"] = e.delta_type;
    j["content"] = e.content;
}
void fields(Json& j, const E::NodeOutput& e) {
    j["payload"] = to_json(e.payload);
}
void fields(Json& j, const E::MemoryUpdated& e) {
    j["summary"] = e.summary;
    j["message_count"] = e.message_count;
}
void fields(Json& j, const E::WaitingForInput& e) {
    j["iteration"] = e.iteration;
}

}  // namespace

std::string_view to_string(CompletionReason reason) {
    switch (reason) {
        case CompletionReason::FinalAnswer:
            return "final_answer";
        case CompletionReason::StopFeedback:
            return "stop_feedback";
        case CompletionReason::MaxSteps:
            return "max_steps";
    }
    // Reached only by a value outside the enumerators. Without a default label in the switch,
    // compilers that check for it can still warn when a new reason lacks a case.
    return "final_answer";
}

std::string_view CallbackEvent::type_name() const {
    // Needs a variant that holds a value; a valueless one reports variant_npos, which is no index
    // into the table.
    return kTypeNames[kind.index()];
}

const NodeId& CallbackEvent::node_id() const {
    // The explicit return type matters: a deduced one would copy the id, and the function would
    // return a reference to a temporary. The reference points into this event, so it must not
    // outlive it or a change of kind.
    return std::visit([](const auto& e) -> const NodeId& { return e.node_id; }, kind);
}

const std::string& CallbackEvent::node_type() const {
    return std::visit([](const auto& e) -> const std::string& { return e.node_type; }, kind);
}

// The shared keys are written before fields runs, so a kind that reused one of those names would
// overwrite it. Insertion order does not show in the output, as the JSON object sorts its keys.
Json CallbackEvent::to_json() const {
    Json j = Json::object();
    j["type"] = std::string(type_name());
    std::visit(
        [&j](const auto& e) {
            j["node_id"] = e.node_id;
            j["node_type"] = e.node_type;
            fields(j, e);
        },
        kind);
    return j;
}

}  // namespace kestrova::agents
