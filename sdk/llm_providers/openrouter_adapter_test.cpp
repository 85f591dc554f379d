#include "sdk/llm_providers/openrouter_adapter.h"

#include <gtest/gtest.h>

#include "sdk/llm_providers/sse/usage.h"

namespace {

using namespace kestrova::sdk;
using namespace kestrova::llm;
using Json = nlohmann::json;

TEST(RequestBody, KeysSortedAndTemperatureWidenedFromFloat) {
    ChatRequest r;
    r.model = "m";
    r.messages = {ChatMessage::user("hi")};
    r.temperature = 0.7f;
    EXPECT_EQ(
        kestrova::sdk::chat_request_to_openrouter(r).dump(),
        R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false,"temperature":0.699999988079071})");
    r.temperature = 0.5f;
    EXPECT_EQ(kestrova::sdk::chat_request_to_openrouter(r)["temperature"].dump(), "0.5");
    r.temperature = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(kestrova::sdk::chat_request_to_openrouter(r)["temperature"].is_null());
}

TEST(RequestBody, StreamedRequestWithEveryOptionalMember) {
    ChatRequest r;
    r.model = "vendor/model";
    r.messages = {ChatMessage::system("s"), ChatMessage::tool("c1", "out")};
    r.tools = std::vector<Json>{};
    r.max_tokens = 4096;
    r.stream = true;
    r.reasoning_format = kestrova::llm::ReasoningFormat::ThinkTags;
    EXPECT_EQ(
        kestrova::sdk::chat_request_to_openrouter(r).dump(),
        R"({"max_tokens":4096,"messages":[{"content":"s","role":"system"},{"content":"out","role":"tool","tool_call_id":"c1"}],)"
        R"("model":"vendor/model","stream":true,"stream_options":{"include_usage":true},"tools":[]})");
}

TEST(ReplyMapping, NullContentAndOneUnreadableToolCall) {
    Json reply =
        Json::parse(R"({"model":"other","choices":[{"message":{"content":null,"reasoning":"",
    "reasoning_content":"ignored","tool_calls":[
      {"id":"a","type":"function","function":{"name":"f","arguments":{"x":1}}},
      {"id":"b","type":"function","function":{"name":"g","arguments":"{}"}}]}}]})");
    ChatResponse r = kestrova::sdk::openrouter_response_to_chat(reply, "asked");
    EXPECT_EQ(r.content, "");
    EXPECT_EQ(r.reasoning, std::optional<std::string>(""));
    ASSERT_TRUE(r.tool_calls.has_value());
    EXPECT_EQ(*r.tool_calls, (std::vector<ToolCall>{{"b", "function", {"g", "{}"}}}));
    EXPECT_EQ(r.model, "asked");
    EXPECT_FALSE(r.usage.has_value());
}

TEST(ReplyMapping, OddShapesGiveEmptyPartsAndNullUsageGivesZeroes) {
    for (const char* text : {R"({"choices":[]})", R"({"choices":[{}]})", R"([])",
                             R"({"choices":[{"message":{"tool_calls":[1]}}]})"}) {
        ChatResponse r = kestrova::sdk::openrouter_response_to_chat(Json::parse(text), "m");
        EXPECT_EQ(r, (ChatResponse{"", std::nullopt, std::nullopt, std::nullopt, "m"})) << text;
    }
    ChatResponse r =
        kestrova::sdk::openrouter_response_to_chat(Json::parse(R"({"usage":null})"), "m");
    ASSERT_TRUE(r.usage.has_value());
    EXPECT_EQ(r.usage->input_tokens, 0u);
    EXPECT_EQ(r.usage->total_tokens, std::optional<std::uint32_t>(0));
}

TEST(ParseOpenAiUsage, SourcesInOrder) {
    struct Row {
        const char* usage;
        const char* written;
    };
    const Row rows[] = {
        {R"({"prompt_tokens":10,"completion_tokens":5})",
         R"({"input_tokens":10,"output_tokens":5,"total_tokens":15})"},
        {R"({"prompt_tokens":4294967295,"completion_tokens":7})",
         R"({"input_tokens":4294967295,"output_tokens":7,"total_tokens":4294967295})"},  // saturating
                                                                                         // sum
        {R"({"prompt_tokens":4294967306,"completion_tokens":-1,"total_tokens":1.5})",
         R"({"input_tokens":10,"output_tokens":0,"total_tokens":10})"},  // low 32 bits; negatives
                                                                         // and floats don't count
        {R"({"prompt_tokens_details":{"cached_tokens":3,"cache_write_tokens":2}})",
         R"({"cache_creation_input_tokens":2,"cache_read_input_tokens":3,"input_tokens":0,"output_tokens":0,"total_tokens":0})"},
        {R"({"prompt_cache_hit_tokens":9,"prompt_cache_miss_tokens":8,"prompt_tokens_details":{"cached_tokens":3}})",
         R"({"cache_creation_input_tokens":8,"cache_read_input_tokens":9,"input_tokens":0,"output_tokens":0,"total_tokens":0})"},
        {R"({"completion_tokens_details":{"reasoning_tokens":6}})",
         R"({"input_tokens":0,"output_tokens":0,"reasoning_tokens":6,"total_tokens":0})"},
        {R"({"cost":" 0.0012 "})",
         R"({"input_tokens":0,"output_tokens":0,"total_cost_usd":0.0012,"total_tokens":0})"},
        {R"({"cost":-1,"cost_details":{"upstream_inference_cost":0.5}})",
         R"({"input_tokens":0,"output_tokens":0,"total_cost_usd":0.5,"total_tokens":0})"},
        {R"({"cost":0})",
         R"({"input_tokens":0,"output_tokens":0,"total_cost_usd":0.0,"total_tokens":0})"},
        {R"({"cost":"free","cost_details":{"upstream_inference_cost":"inf"}})",
         R"({"input_tokens":0,"output_tokens":0,"total_tokens":0})"},
        {R"({"cost":null,"cost_details":{"upstream_inference_cost":"1e-3"}})",
         R"({"input_tokens":0,"output_tokens":0,"total_cost_usd":0.001,"total_tokens":0})"},
    };
    for (const Row& row : rows) {
        Json j;
        to_json(j, kestrova::sdk::parse_openai_usage(Json::parse(row.usage)));
        EXPECT_EQ(j.dump(), row.written) << row.usage;
    }
}

}  // namespace
