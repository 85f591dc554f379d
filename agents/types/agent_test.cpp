/*
 * Pins the defaults, the readers and the JSON and text forms of the agent records against exact
 * expected values. The setting-word tests check both sides of a word: the enum value it selects
 * and the spelling it keeps. The reader tests also compare the full error texts, so rewording a
 * message in the reader breaks them.
 */
#include "agents/types/agent.h"

#include <gtest/gtest.h>

namespace kestrova::agents {
namespace {

TEST(AgentConfigTest, DefaultsAndFreshIds) {
    AgentConfig a;
    AgentConfig b;
    EXPECT_NE(a.id, b.id);
    // The text form of a UUID has 32 hex digits and 4 hyphens.
    EXPECT_EQ(a.id.str().size(), 36u);
    for (const auto& c : {a, b}) {
        EXPECT_EQ(c.reasoning_format.word(), "none");
        EXPECT_EQ(c.delta_type.word(), "message");
        EXPECT_EQ(c.max_steps, 50u);
        EXPECT_FALSE(c.model.has_value());
        EXPECT_FALSE(c.temperature.has_value());
        EXPECT_TRUE(c.tools.empty());
        EXPECT_FALSE(c.can_stop_feedback);
        EXPECT_TRUE(c.name.empty());
        EXPECT_TRUE(c.provider.empty());
    }
}

// Only the exact words select a reasoning format for a local call; every other word means none,
// yet keeps its spelling for whoever it is passed on to.
TEST(SettingWordTest, ReasoningFormatWords) {
    EXPECT_EQ(local_format(ReasoningFormatSetting::parse("think_tags")),
              llm::ReasoningFormat::ThinkTags);
    EXPECT_EQ(local_format(ReasoningFormatSetting::parse("reasoning_content")),
              llm::ReasoningFormat::ReasoningContent);
    for (const char* other : {"none", "", "Think_Tags", "THINK_TAGS", "Reasoning_Content", "x"}) {
        auto setting = ReasoningFormatSetting::parse(other);
        EXPECT_EQ(local_format(setting), llm::ReasoningFormat::None) << other;
        EXPECT_EQ(setting.word(), other);
    }
    // Both "none" and an unknown word give ReasoningFormat::None through local_format, so only
    // known() can tell them apart.
    EXPECT_EQ(ReasoningFormatSetting::parse("none").known(), llm::ReasoningFormat::None);
    EXPECT_FALSE(ReasoningFormatSetting::parse("NONE").known().has_value());
    // A known word is stored as its enum value and not as a string, which makes the parsed setting
    // equal to one built from the enum.
    EXPECT_EQ(ReasoningFormatSetting::parse("none"),
              ReasoningFormatSetting(llm::ReasoningFormat::None));
}

TEST(SettingWordTest, DeltaTypeWords) {
    EXPECT_EQ(DeltaTypeSetting::parse("message").known(), DeltaType::Message);
    EXPECT_EQ(DeltaTypeSetting::parse("reasoning").known(), DeltaType::Reasoning);
    // For the two known words word() rebuilds the text from the enum; for the other three it
    // returns the stored string. Both routes must give back the input.
    for (const char* word : {"message", "reasoning", "answer", "", "Message"}) {
        EXPECT_EQ(DeltaTypeSetting::parse(word).word(), word);
    }
    EXPECT_FALSE(DeltaTypeSetting::parse("Message").known().has_value());
}

TEST(AgentInputTest, ToContent) {
    AgentInput plain{"hello", {}, std::nullopt};
    EXPECT_EQ(plain.to_content(), Json("hello"));
    EXPECT_EQ(AgentInput{}.to_content(), Json(""));

    // The empty text adds no part, so the list holds the picture alone.
    AgentInput one_picture{"", {ImageRef{"data:image/png;base64,AA", std::nullopt}}, std::nullopt};
    EXPECT_EQ(
        one_picture.to_content(),
        Json::parse(R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}])"));

    // Blank is not empty here: the two spaces stay as a text part. The second picture has no
    // detail, so its key is missing instead of null.
    AgentInput spaces{"  ", {ImageRef{"u1", "high"}, ImageRef{"u2", std::nullopt}}, std::nullopt};
    EXPECT_EQ(spaces.to_content(), Json::parse(R"([
        {"type":"text","text":"  "},
        {"type":"image_url","image_url":{"url":"u1","detail":"high"}},
        {"type":"image_url","image_url":{"url":"u2"}}])"));
}

TEST(AgentPayloadTest, GetContent) {
    struct Case {
        std::string text;
        std::vector<ToolResultEntry> results;
        std::string expected;
    };
    // In the second row text remains once the wide and no-break spaces are trimmed, so the tool
    // output is ignored. In the third the text is blank and the tools step in: "B" failed and "
    // \n" is blank, which leaves "A" and "C\n", joined with the last newline intact. The fourth
    // row has no usable output and gives an empty string.
    const std::vector<Case> cases = {
        {" word\n", {}, "word"},
        {"\u3000 answer \u00a0", {{"1", "t", "ignored", true}}, "answer"},
        {"  \n",
         {{"1", "t", "A", true},
          {"2", "t", "B", false},
          {"3", "t", " \n", true},
          {"4", "t", "C\n", true}},
         "A\n\nC\n"},
        {"", {{"1", "t", "B", false}, {"2", "t", "  ", true}}, ""},
        {"", {}, ""},
    };
    for (const auto& c : cases) {
        AgentPayload payload{c.text, c.results, {}};
        EXPECT_EQ(payload.get_content(), c.expected) << c.text;
    }
}

TEST(AgentPayloadTest, JsonForm) {
    AgentPayload bare{"hi", {}, {}};
    EXPECT_EQ(to_json(bare).dump(), R"({"text":"hi"})");

    AgentPayload full{"hi", {{"call_1", "read_file", "out", true}}, {{"u", std::nullopt}}};
    // Comparing dumped text also pins the key order and the absence of optional keys: "images"
    // comes before "text", although the payload code writes it last.
    EXPECT_EQ(
        to_json(full).dump(),
        R"({"images":[{"url":"u"}],"text":"hi","tool_results":[{"output":"out","success":true,)"
        R"("tool_id":"call_1","tool_name":"read_file"}]})");
    EXPECT_EQ(to_json(ImageRef{"u", "low"}).dump(), R"({"detail":"low","url":"u"})");
}

TEST(ToolEntryTest, Reading) {
    auto plain = ToolEntry::from_json(Json("read_file"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->id, "read_file");
    EXPECT_FALSE(plain->config.has_value());

    // The extra key "x" is ignored and causes no error.
    auto with_config =
        ToolEntry::from_json(Json::parse(R"({"id":"grep","config":{"max":5},"x":1})"));
    ASSERT_TRUE(with_config);
    EXPECT_EQ(with_config->id, "grep");
    ASSERT_TRUE(with_config->config.has_value());
    EXPECT_EQ(*with_config->config, Json::parse(R"({"max":5})"));

    // Two checks are needed: has_value() shows the key was present, and is_null() shows its null
    // was kept as a value.
    auto null_config = ToolEntry::from_json(Json::parse(R"({"id":"grep","config":null})"));
    ASSERT_TRUE(null_config);
    ASSERT_TRUE(null_config->config.has_value());
    EXPECT_TRUE(null_config->config->is_null());

    // An id of the wrong type and a missing id share one error text.
    for (const char* text : {R"({"id":5})", R"({"config":{}})"}) {
        auto entry = ToolEntry::from_json(Json::parse(text));
        ASSERT_FALSE(entry) << text;
        EXPECT_EQ(entry.error(), "ToolEntry object must have 'id' string field");
    }
    // An array is refused here even when it holds a valid id, because only list_from_json takes
    // arrays.
    for (const char* text : {"5", "true", "null", "[\"a\"]"}) {
        auto entry = ToolEntry::from_json(Json::parse(text));
        ASSERT_FALSE(entry) << text;
        EXPECT_EQ(entry.error(), "ToolEntry must be a string or object");
    }
}

TEST(ToolEntryTest, ListAndIds) {
    auto list = ToolEntry::list_from_json(Json::parse(R"(["a", {"id":"b"}])"));
    ASSERT_TRUE(list);
    EXPECT_EQ(ToolEntry::ids(*list), (std::vector<std::string>{"a", "b"}));

    // Both 3 and {"x":1} are bad, with different messages. Getting the message for 3 shows that
    // reading stops at the first failure.
    auto bad = ToolEntry::list_from_json(Json::parse(R"(["a", 3, {"x":1}])"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "ToolEntry must be a string or object");
}

}  // namespace
}  // namespace kestrova::agents
