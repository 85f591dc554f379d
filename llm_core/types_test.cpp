/*
 * Pins the JSON written and read for chat messages, token usage and tool calls, and the text of
 * errors and stream events. Most checks compare whole strings, so a changed key order, an extra
 * key or a reworded message fails. The writer tests build a value and dump it through one helper,
 * while the reader tests look at both the value and the error of the result they get back. The
 * last two tests run the event channel: one fills it and lets a second thread wait for room, the
 * other drops the receiver before sending.
 */
#include "llm_core/types.h"

#include <thread>

#include <gtest/gtest.h>

#include "llm_core/error.h"
#include "llm_core/reasoning.h"
#include "llm_core/stream_channel.h"

namespace {

using namespace kestrova::llm;

// Sets just the two token counts and leaves the other fields at their defaults, so the optional
// ones stay out of the JSON.
Usage counts(std::uint32_t in, std::uint32_t out) {
    Usage u;
    u.input_tokens = in;
    u.output_tokens = out;
    return u;
}

// Dumps without indentation, so the result is one compact line that can be compared as a whole.
std::string written(const auto& value) {
    Json j;
    to_json(j, value);
    return j.dump();
}

TEST(ChatMessageJson, PlainMessageHasExactlyContentAndRole) {
    EXPECT_EQ(written(ChatMessage::user("hi")), R"({"content":"hi","role":"user"})");
    EXPECT_EQ(written(ChatMessage::system("s")), R"({"content":"s","role":"system"})");
}

// An optional that holds an empty vector differs from one that holds nothing: here the key appears
// with [], while the plain messages above have no tool_calls key at all.
TEST(ChatMessageJson, PresentEmptyToolCallListIsWrittenAsEmptyArray) {
    ChatMessage m = ChatMessage::assistant("");
    m.tool_calls = std::vector<ToolCall>{};
    EXPECT_EQ(written(m), R"({"content":"","role":"assistant","tool_calls":[]})");
}

TEST(ChatMessageJson, AssistantCallKeysComeSorted) {
    // Null content is written as null rather than left out, and the empty last initialiser adds no
    // key. The arguments are a string that happens to hold JSON, so their quotes come out escaped.
    ChatMessage m{Role::Assistant,
                  Json(nullptr),
                  std::vector<ToolCall>{{"c1", "function", {"read_file", R"({"p":1})"}}},
                  {}};
    EXPECT_EQ(
        written(m),
        R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"p\":1}","name":"read_file"},"id":"c1","type":"function"}]})");
}

TEST(ChatMessageJson, ToolMessageCarriesCallIdAndContentPartsStayUnchanged) {
    EXPECT_EQ(written(ChatMessage::tool("c1", "out")),
              R"({"content":"out","role":"tool","tool_call_id":"c1"})");
    // Content may be an array of parts instead of a string; it must reach the output as the same
    // JSON value.
    Json parts = Json::parse(
        R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"data:x"}}])");
    ChatMessage m{Role::User, parts, {}, {}};
    Json j;
    to_json(j, m);
    EXPECT_EQ(j["content"], parts);
}

TEST(UsageJson, OptionalFieldsAreOmittedWhenAbsent) {
    EXPECT_EQ(written(counts(10, 5)), R"({"input_tokens":10,"output_tokens":5})");
    // The values 1 to 6 all differ, so two swapped fields would show in the output. 0.25 is exact
    // in binary and prints without a rounding tail.
    Usage full{1, 2, 3, 4, 5, 6, 0.25};
    EXPECT_EQ(
        written(full),
        R"({"cache_creation_input_tokens":5,"cache_read_input_tokens":4,"input_tokens":1,"output_tokens":2,"reasoning_tokens":6,"total_cost_usd":0.25,"total_tokens":3})");
}

TEST(ToolCallReader, ReadsTheShapesItShouldAndRefusesTheOthers) {
    struct Row {
        const char* json;
        bool ok;
    };
    // The object form tolerates an extra key such as index, and the positional array form must
    // have exactly three elements. The inner function may take either form, even inside an outer
    // array.
    const Row rows[] = {
        {R"({"id":"a","type":"function","function":{"name":"n","arguments":"{}"},"index":0})",
         true},
        {R"(["a","function",{"name":"n","arguments":"{}"}])", true},
        {R"(["a","function",["n","{}"]])", true},
        {R"({"id":"a","function":{"name":"n","arguments":"{}"}})", false},  // no type
        {R"({"id":"a","type":"function","function":{"name":"n","arguments":{}}})",
         false},                                                         // object arguments
        {R"(["a","function",{"name":"n","arguments":"{}"},1])", false},  // four elements
        {R"({"id":1,"type":"function","function":{"name":"n","arguments":"{}"}})",
         false},  // numeric id
        {R"("a")", false},
    };
    for (const Row& row : rows) {
        auto call = tool_call_from_json(Json::parse(row.json));
        EXPECT_EQ(call.has_value(), row.ok) << row.json;
        // All accepted rows describe the same call, so one expected value serves for each shape.
        if (call) {
            EXPECT_EQ(*call, (ToolCall{"a", "function", {"n", "{}"}})) << row.json;
        }
    }
}

TEST(ToolCallReader, RepeatedKeyInTextIsAnError) {
    // The repeat has to be given as text: a parsed Json object holds one value per key, so the
    // duplicate would already be gone.
    auto dup = parse_tool_call(
        R"({"id":"a","id":"b","type":"function","function":{"name":"n","arguments":""}})");
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error(), "duplicate field `id`");
    auto nested = parse_tool_call(
        R"({"id":"a","type":"function","function":{"name":"n","name":"m","arguments":""}})");
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error(), "duplicate field `name`");
    // The same text without the repeat is accepted, which shows that the repeat caused the errors.
    // Empty arguments are fine, although they are not JSON themselves.
    EXPECT_TRUE(
        parse_tool_call(R"({"id":"a","type":"function","function":{"name":"n","arguments":""}})")
            .has_value());
}

TEST(ToolCallReader, TextNestedTooDeeplyIsRefused) {
    // The depth sits under a key that is not a field of the call, so the limit must hold for such
    // values too. 100,000 levels could exhaust the stack of a reader that recursed without a
    // limit.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto call = parse_tool_call(R"({"id":"a","type":"function","extra":)" + deep +
                                R"(,"function":{"name":"n","arguments":""}})");
    ASSERT_FALSE(call.has_value());
    EXPECT_EQ(call.error(), "JSON nested more than 256 levels deep");
    EXPECT_EQ(parse_tool_call("{\"id\":").error(), "invalid JSON");
}

TEST(ReasoningFormatReader, ReadsTheThreeWordsCaseSensitively) {
    EXPECT_EQ(kestrova::llm::parse_reasoning_format("think_tags"),
              kestrova::llm::ReasoningFormat::ThinkTags);
    EXPECT_EQ(kestrova::llm::parse_reasoning_format("reasoning_content"),
              kestrova::llm::ReasoningFormat::ReasoningContent);
    EXPECT_EQ(kestrova::llm::parse_reasoning_format("none"), kestrova::llm::ReasoningFormat::None);
    // One capital letter is enough to be refused, and the message quotes the word as it was given.
    auto bad = kestrova::llm::parse_reasoning_format("None");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(),
              "unknown variant `None`, expected one of `think_tags`, `reasoning_content`, `none`");
    // The display name is the enumerator's spelling, not the word that the parser reads.
    EXPECT_EQ(kestrova::llm::display_name(kestrova::llm::ReasoningFormat::ReasoningContent),
              "ReasoningContent");
}

TEST(LlmErrorText, EachKindDisplaysItsTemplate) {
    // Only the api kind takes a number, shown in brackets; the other kind passes its text through
    // without a prefix.
    EXPECT_EQ(kestrova::llm::LlmError::api(429, "M").to_string(), "API error (429): M");
    EXPECT_EQ(kestrova::llm::LlmError::other("Provider 'x' not found").to_string(),
              "Provider 'x' not found");
    EXPECT_EQ(kestrova::llm::LlmError::http("Couldn't connect to server").to_string(),
              "HTTP request failed: Couldn't connect to server");
    EXPECT_EQ(kestrova::llm::LlmError::json("bad").to_string(), "JSON serialization error: bad");
}

TEST(StreamEventDescribe, NamesVariantAndFields) {
    // The stream type is printed before the text, although the initialiser lists it second, and
    // quotes inside the text are escaped.
    EXPECT_EQ(describe(StreamEvent::Delta{"a\"b", StreamType::Reasoning}),
              R"(Delta(Reasoning, "a\"b"))");
    EXPECT_EQ(describe(StreamEvent::ToolCall{"f", "{}", std::nullopt}),
              R"(ToolCall("f", "{}", none))");
    EXPECT_EQ(describe(StreamEvent::Done{counts(1, 2), "m"}),
              R"(Done({"input_tokens":1,"output_tokens":2}, "m"))");
}

TEST(StreamChannel, HoldsSixtyFourEventsThenMakesTheSenderWait) {
    auto [tx, rx] = stream_channel(64);
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(tx.send(StreamEvent::Delta{std::to_string(i), StreamType::Text}));
    }
    // This event is refused and never enters the channel, so the texts received later jump from
    // "63" to "65".
    StreamEvent extra = StreamEvent::Delta{"64", StreamType::Text};
    EXPECT_FALSE(tx.try_send(extra)) << "a full channel must not take a 65th event";

    // The sender moves into the thread's function and is destroyed with it. That closes the
    // channel, which the receive loop below needs in order to end.
    std::jthread producer([tx = std::move(tx)]() mutable {
        tx.send(StreamEvent::Delta{"65", StreamType::Text});
    });
    // Receive before joining: the producer may be waiting for room, and nothing else empties the
    // channel, so a join first would never return.
    auto first = rx.recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->get_if<StreamEvent::Delta>()->text, "0");
    producer.join();  // the waiting send completes once one event was taken
    // Starts at 1 for the event already taken: 1 + 63 left from the fill + the producer's one =
    // 65.
    int count = 1;
    std::string last;
    while (auto e = rx.recv()) {
        last = e->get_if<StreamEvent::Delta>()->text;
        ++count;
    }
    EXPECT_EQ(count, 65);
    EXPECT_EQ(last, "65");
}

TEST(StreamChannel, SendFailsOnceTheReceiverIsGone) {
    // The block below moves the receiver into a local that dies at its closing brace, so send
    // returns false although all four places are free.
    auto [tx, rx] = stream_channel(4);
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(StreamEvent::Error{"x"}));
}

}  // namespace
