/*
 * Feeds sample replies to parse and compares content and stop mark. The rows cover bare, fenced
 * and embedded answers, wrong types, repeated members and plain text; a separate test covers
 * nested keys.
 */
#include "agents/agent/response_parser.h"

#include <gtest/gtest.h>

namespace kestrova::agents {
namespace {

// Where a row's content equals its text and the mark is false, parse has fallen back to plain
// text. The outer spaces and line end of the first row survive because the trimmed view is used
// only for reading.
TEST(ResponseParserTest, Table) {
    struct Case {
        std::string text;
        std::string content;
        bool is_stop;
    };
    // From the first opening brace to the last closing one this is the whole string, which is not
    // one JSON value, so neither object wins.
    const std::string two_objects = R"({"content":"a"} and then {"content":"b"})";
    const std::vector<Case> cases = {
        {"  A plain sentence.\n", "  A plain sentence.\n", false},
        {R"({"content":"done","is_stop":false})", "done", false},
        {R"({"content":"done","is_stop":true})", "done", true},
        {R"({"content":"done"})", "done", true},
        {"```json\n{\"content\":\"fenced\",\"is_stop\":false}\n```", "fenced", false},
        {"```\n{\"content\":\"fenced\"}\n```", "fenced", true},
        {"```JSON\n{\"content\":\"upper\",\"is_stop\":false}\n```", "upper", false},
        {"Here you go: {\"content\":\"inner\",\"is_stop\":false} hope it helps", "inner", false},
        {two_objects, two_objects, false},
        {"} before {", "} before {", false},
        {R"({"content":5})", R"({"content":5})", false},
        {R"({"content":"x","is_stop":"true"})", R"({"content":"x","is_stop":"true"})", false},
        {R"({"content":"x","is_stop":null})", R"({"content":"x","is_stop":null})", false},
        {R"({"content":"x","content":"y"})", R"({"content":"x","content":"y"})", false},
        {R"({"content":"x","is_stop":false,"is_stop":true})",
         R"({"content":"x","is_stop":false,"is_stop":true})", false},
        {R"({"content":"x","other":1,"other":2,"deep":{"a":1,"a":2}})", "x", true},
        {R"({"other":1})", R"({"other":1})", false},
        {R"(["only"])", "only", true},
        {R"(["two", false])", "two", false},
        {R"(["three", false, 1])", R"(["three", false, 1])", false},
        {"[]", "[]", false},
        {R"("a string")", R"("a string")", false},
        {"42", "42", false},
        {R"({"content":"x"} trailing)", "x", true},  // found again between the braces
        {"", "", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.text);
        EXPECT_EQ(parsed.content, c.content) << c.text;
        EXPECT_EQ(parsed.is_stop, c.is_stop) << c.text;
    }
}

// The inner content key sits one level deeper and is not counted, leaving one at the top, so the
// answer is read as "outer".
TEST(ResponseParserTest, NestedContentKeysDoNotCountAsRepeats) {
    auto parsed = parse(R"({"meta":{"content":"inner"},"content":"outer","is_stop":false})");
    EXPECT_EQ(parsed.content, "outer");
    EXPECT_FALSE(parsed.is_stop);
}

}  // namespace
}  // namespace kestrova::agents
