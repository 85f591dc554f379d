/*
 * Pins the JSON form of run events, since the UI depends on exact keys and value kinds. Most kinds
 * are compared as complete dumped text, which also fixes key order and number format. Kinds with
 * optional fields or payloads are checked by key count, key list or single values, with the
 * optional parts both absent and present where that matters. The accessors and the words for the
 * completion reasons are checked alongside.
 */
#include "agents/callbacks/callback_events.h"

#include <gtest/gtest.h>

namespace kestrova::agents {
namespace {

// Iteration follows the object's sorted order, so expected lists must be written alphabetically,
// not in the order the fields are declared.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Comparing the full text means that an extra, missing or renamed key fails the test, not just a
// wrong value.
TEST(CallbackEventTest, LlmDeltaHasFiveKeys) {
    CallbackEvent event = CallbackEvent::LlmDelta{NodeId("a1"), "agent", "message", "Hel"};
    EXPECT_EQ(
        event.to_json().dump(),
        R"({"content":"Hel","delta_type":"message","node_id":"a1","node_type":"agent","type":"LlmDelta"})");
    EXPECT_EQ(event.type_name(), "LlmDelta");
    EXPECT_EQ(event.node_id().str(), "a1");
    EXPECT_EQ(event.node_type(), "agent");
}

TEST(CallbackEventTest, AfterLlmCallOptionalKeys) {
    // Filled by position in declaration order: step 3, not final, 2 tools, empty content, no
    // reasoning, 17 ms, no usage. Reordering the struct's members would change what these values
    // mean.
    CallbackEvent::AfterLlmCall bare{NodeId("a1"), "agent",      3,  false,       2,
                                     "",           std::nullopt, 17, std::nullopt};
    auto j = CallbackEvent(bare).to_json();
    // The three shared keys plus step, is_final, tool_count, content and duration_ms make 8. Empty
    // content still gets its key, because only unset optionals are left out.
    EXPECT_EQ(j.size(), 8u);
    EXPECT_FALSE(j.contains("reasoning"));
    EXPECT_FALSE(j.contains("usage"));
    EXPECT_EQ(j["step"], 3);
    EXPECT_EQ(j["tool_count"], 2);
    EXPECT_EQ(j["is_final"], false);

    // Starts from the same event, so the two optional fields are the only difference and the count
    // rises from 8 to 10.
    auto full = bare;
    full.reasoning = "because";
    llm::Usage usage;
    usage.input_tokens = 10;
    usage.output_tokens = 20;
    full.usage = usage;
    auto k = CallbackEvent(full).to_json();
    EXPECT_EQ(k.size(), 10u);
    EXPECT_EQ(k["reasoning"], "because");
    // Only the two counts set above appear in the usage object.
    EXPECT_EQ(k["usage"].dump(), R"({"input_tokens":10,"output_tokens":20})");
}

TEST(CallbackEventTest, PayloadsAndReasons) {
    // An unset payload must leave out the key altogether.
    CallbackEvent done = CallbackEvent::PipelineCompleted{NodeId("p"), "pipeline", 5, std::nullopt};
    EXPECT_FALSE(done.to_json().contains("payload"));

    // One tool result is given and the payload's last member is left empty, so its JSON should
    // hold just text and tool_results.
    CallbackEvent::AgentCompleted completed{NodeId("a1"),
                                            "agent",
                                            "Writer",
                                            {"out", {ToolResultEntry{"c1", "t", "o", true}}, {}},
                                            CompletionReason::StopFeedback,
                                            12};
    auto j = CallbackEvent(completed).to_json();
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"duration_ms", "name", "node_id", "node_type",
                                                    "payload", "reason", "type"}));
    EXPECT_EQ(j["reason"], "stop_feedback");
    EXPECT_EQ(keys_of(j["payload"]), (std::vector<std::string>{"text", "tool_results"}));

    CallbackEvent output = CallbackEvent::NodeOutput{NodeId("n"), "agent", {"x", {}, {}}};
    // With no tool results either, the payload shrinks to its text, so a reader cannot count on
    // tool_results being there.
    EXPECT_EQ(output.to_json()["payload"].dump(), R"({"text":"x"})");

    EXPECT_EQ(to_string(CompletionReason::FinalAnswer), "final_answer");
    EXPECT_EQ(to_string(CompletionReason::StopFeedback), "stop_feedback");
    EXPECT_EQ(to_string(CompletionReason::MaxSteps), "max_steps");
}

// Covers the kinds whose full text is not compared elsewhere and that have no optional fields or
// payloads. Each expected string lists its keys alphabetically, with type sorted among them rather
// than placed first.
TEST(CallbackEventTest, EveryKindWritesItsFields) {
    // Some values sit at the edges: 18446744073709551615 and 4294967295 are the largest 64-bit and
    // 32-bit unsigned numbers and must come out as exact integers, not rounded or negative. Step
    // 0, a false success and an empty summary must still be written, and the quotes inside
    // tool_args must be escaped.
    const std::vector<std::pair<CallbackEvent, std::string>> cases = {
        {CallbackEvent::AgentInit{NodeId("a"), "agent", "N", "p", "m", "in", "sys", true},
         R"({"can_stop_feedback":true,"input":"in","model_id":"m","name":"N","node_id":"a","node_type":"agent","provider":"p","system_prompt":"sys","type":"AgentInit"})"},
        {CallbackEvent::AgentError{NodeId("a"), "agent", "N", "LLM error: x", 4},
         R"({"duration_ms":4,"error":"LLM error: x","name":"N","node_id":"a","node_type":"agent","type":"AgentError"})"},
        {CallbackEvent::BeforeLlmCall{NodeId("a"), "agent", 0},
         R"({"node_id":"a","node_type":"agent","step":0,"type":"BeforeLlmCall"})"},
        {CallbackEvent::BeforeToolCall{NodeId("a"), "agent", "grep", "{\"q\":1}"},
         R"({"node_id":"a","node_type":"agent","tool_args":"{\"q\":1}","tool_name":"grep","type":"BeforeToolCall"})"},
        {CallbackEvent::AfterToolCall{NodeId("a"), "agent", "grep", "r", false,
                                      18446744073709551615ull},
         R"({"duration_ms":18446744073709551615,"node_id":"a","node_type":"agent","result":"r","success":false,"tool_name":"grep","type":"AfterToolCall"})"},
        {CallbackEvent::PipelineStart{NodeId("p"), "pipeline", "Flow"},
         R"({"name":"Flow","node_id":"p","node_type":"pipeline","type":"PipelineStart"})"},
        {CallbackEvent::PipelineStepStart{NodeId("p"), "pipeline", 1, "W"},
         R"({"node_id":"p","node_name":"W","node_type":"pipeline","step":1,"type":"PipelineStepStart"})"},
        {CallbackEvent::PipelineStepDone{NodeId("p"), "pipeline", 1, "W", 9},
         R"({"duration_ms":9,"node_id":"p","node_name":"W","node_type":"pipeline","step":1,"type":"PipelineStepDone"})"},
        {CallbackEvent::PipelineStepError{NodeId("p"), "pipeline", 1, "W", "e"},
         R"({"error":"e","node_id":"p","node_name":"W","node_type":"pipeline","step":1,"type":"PipelineStepError"})"},
        {CallbackEvent::PipelineError{NodeId("p"), "parallel", "e"},
         R"({"error":"e","node_id":"p","node_type":"parallel","type":"PipelineError"})"},
        {CallbackEvent::FeedbackLoopIteration{NodeId("f"), "feedback_loop", 2, 4294967295u},
         R"({"iteration":2,"max_iterations":4294967295,"node_id":"f","node_type":"feedback_loop","type":"FeedbackLoopIteration"})"},
        {CallbackEvent::MemoryUpdated{NodeId("a"), "agent", "", 0},
         R"({"message_count":0,"node_id":"a","node_type":"agent","summary":"","type":"MemoryUpdated"})"},
        {CallbackEvent::WaitingForInput{NodeId("a"), "agent", 7},
         R"({"iteration":7,"node_id":"a","node_type":"agent","type":"WaitingForInput"})"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every kind that differs.
    for (const auto& [event, text] : cases) EXPECT_EQ(event.to_json().dump(), text);
}

}  // namespace
}  // namespace kestrova::agents
