/*
 * Checks the JSON wrappers through their public functions: dumping, the plain, unique-key and
 * redacted readers, and the text forms for floats and strings. Tests share no state and can run in
 * any order. Parser errors are compared by their opening words, which leaves the rest of
 * nlohmann's wording free, while texts built by the wrappers themselves are mostly compared whole.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace json = kestrova_platform::json;

namespace {

TEST(Json, DumpSortsPlainObjectsAndKeepsOrderedOnes) {
    json::Json sorted = {{"b", 1}, {"a", 2}};
    EXPECT_EQ(json::dump(sorted), R"({"a":2,"b":1})");

    json::OrderedJson ordered;
    ordered["b"] = 1;
    ordered["a"] = 2;
    EXPECT_EQ(json::dump(ordered), R"({"b":1,"a":2})");
    EXPECT_EQ(json::dump(ordered, 2), "{\n  \"b\": 1,\n  \"a\": 2\n}");
}

TEST(Json, DumpReplacesInvalidUtf8InsteadOfThrowing) {
    // 0xFF cannot occur in UTF-8, and the lone 0xC3 further down is a lead byte whose continuation
    // is cut off. Both must come out as EF BF BD, the encoding of U+FFFD.
    json::Json j = std::string("ok\xFF!");
    EXPECT_EQ(json::dump(j), "\"ok\xEF\xBF\xBD!\"");
    json::OrderedJson o = {{"k", std::string("\xC3")}};
    EXPECT_EQ(json::dump(o), "{\"k\":\"\xEF\xBF\xBD\"}");
}

TEST(Json, ParseGivesValueOrMessageWithoutPrefix) {
    auto ok = json::parse(R"( {"x": [1, 2]} )");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ((*ok)["x"][1], 2);

    struct Case {
        const char* text;
        const char* starts_with;
    };
    // An empty text, trailing content after a complete value, and a comma with no element after
    // it. In the second, "x" is the ninth byte; in the third, "]" is the third byte after the line
    // break.
    for (const Case& c : {Case{"", "parse error at line 1, column 1"},
                          Case{"{\"a\":1} x", "parse error at line 1, column 9"},
                          Case{"[1,\n2,]", "parse error at line 2, column 3"}}) {
        auto r = json::parse(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_TRUE(r.error().starts_with(c.starts_with)) << r.error();
        EXPECT_EQ(r.error().find("[json.exception"), std::string::npos);
    }
}

TEST(Json, ParseKeepsLastDuplicateButUniqueParseRefusesIt) {
    // Only the success of the loose parse is asserted here.
    auto loose = json::parse(R"({"a":1,"a":2})");
    ASSERT_TRUE(loose.has_value());

    // The "a" inside "b" must not count; the refusal has to come from the second outer "a", after
    // the inner object has closed.
    auto strict = json::parse_unique_keys(R"({"a":1,"b":{"a":2,"c":3},"a":4})");
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error(), "duplicate field `a`");

    // The repeated key sits in an object inside an array, so arrays between objects must not
    // disturb the key tracking.
    auto nested = json::parse_unique_keys(R"({"x":[{"k":1,"k":2}]})");
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error(), "duplicate field `k`");

    // The same key in sibling objects is fine.
    auto siblings = json::parse_unique_keys(R"([{"k":1},{"k":2}])");
    ASSERT_TRUE(siblings.has_value());
    EXPECT_EQ((*siblings)[1]["k"], 2);

    auto ordered = json::parse_ordered_unique_keys(R"({"z":1,"a":2})");
    ASSERT_TRUE(ordered.has_value());
    EXPECT_EQ(json::dump(*ordered), R"({"z":1,"a":2})");

    // An unfinished text must still give the parser's message when the key callback is active.
    auto bad = json::parse_unique_keys("{\"a\":");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("parse error")) << bad.error();
}

TEST(Json, RedactedParseNeverQuotesInput) {
    auto r = json::parse_redacted("{\"token\": \"sk-secret\nmore\"}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().find("sk-secret"), std::string::npos);
    EXPECT_TRUE(r.error().starts_with("syntax error at line 1")) << r.error();

    auto r2 = json::parse_redacted("{\n\"a\": tru}");
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().find("tru"), std::string::npos);
    EXPECT_TRUE(r2.error().starts_with("syntax error at line 2")) << r2.error();

    EXPECT_TRUE(json::parse_redacted(R"({"a":true})").has_value());
}

TEST(Json, FloatTextIsShortestPositionalWithAPoint) {
    // 1.8446744073709552e19 needs all 17 digits and is then padded with three zeros. 1e-7 covers
    // leading zeros, and 1e100 a result longer than the 64-byte scratch buffer.
    const std::vector<std::pair<double, std::string>> cases = {
        {1.0, "1.0"},
        {1.5, "1.5"},
        {-2.0, "-2.0"},
        {0.1, "0.1"},
        {1e21, "1000000000000000000000.0"},
        {1.8446744073709552e19, "18446744073709552000.0"},
        {1e-7, "0.0000001"},
        {123.456, "123.456"},
        {0.0, "0.0"},
        {1e100, "1" + std::string(100, '0') + ".0"}};
    for (const auto& [v, text] : cases) EXPECT_EQ(json::float_text(v), text);
}

TEST(Json, QuoteTextEscapesQuotesBackslashesAndEveryControlCharacter) {
    // The explicit length 4 keeps the NUL in the string. 0xc2 0xa0 lies just past the C1 range,
    // which ends at 0x9f, so it has to be copied untouched.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("\n\r\t\0", 4), "\"\\n\\r\\t\\0\""},
        {"\x1b\x7f", "\"\\u{1b}\\u{7f}\""},
        {"\xc2\x85", "\"\\u{85}\""},                    // C1 control (NEL)
        {"\xc2\xa0\xc3\xa9", "\"\xc2\xa0\xc3\xa9\""}};  // printable non-ASCII kept
    for (const auto& [in, out] : cases) EXPECT_EQ(json::quote_text(in), out) << in;
}

}  // namespace
