/*
 * Checks how JSON is written, parsed, limited in depth and quoted, mostly by comparing whole
 * strings. Parsers return either a value or a message, and a message is compared only by its start
 * where the JSON library words the rest. Two helpers produce text of an exact nesting depth, so
 * the limit can be tested at its last accepted level and its first refused one. Values too deep
 * for any parser are built in code, level by level.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(Json, DumpSortsPlainObjectsAndKeepsOrderedOnes) {
    // Both values get "b" before "a"; only the type differs, so the order in the output comes from
    // the container and not from dump.
    kestrova::platform::json::Json sorted = {{"b", 1}, {"a", 2}};
    EXPECT_EQ(kestrova::platform::json::dump(sorted), R"({"a":2,"b":1})");

    kestrova::platform::json::OrderedJson ordered;
    ordered["b"] = 1;
    ordered["a"] = 2;
    EXPECT_EQ(kestrova::platform::json::dump(ordered), R"({"b":1,"a":2})");
    EXPECT_EQ(kestrova::platform::json::dump(ordered, 2), "{\n  \"b\": 1,\n  \"a\": 2\n}");
}

TEST(Json, DumpReplacesInvalidUtf8InsteadOfThrowing) {
    // The byte FF can never occur in UTF-8, and nlohmann's dump throws on it by default. Here it
    // becomes U+FFFD, the bytes EF BF BD, and the text around it is kept.
    kestrova::platform::json::Json j = std::string("ok\xFF!");
    EXPECT_EQ(kestrova::platform::json::dump(j), "\"ok\xEF\xBF\xBD!\"");
    // C3 opens a two-byte character whose second byte is missing; the cut-off character is
    // replaced once.
    kestrova::platform::json::OrderedJson o = {{"k", std::string("\xC3")}};
    EXPECT_EQ(kestrova::platform::json::dump(o), "{\"k\":\"\xEF\xBF\xBD\"}");
}

TEST(Json, ParseGivesValueOrMessageWithoutPrefix) {
    auto ok = kestrova::platform::json::parse(R"( {"x": [1, 2]} )");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ((*ok)["x"][1], 2);

    struct Case {
        const char* text;
        const char* starts_with;
    };
    for (const Case& c : {Case{"", "parse error at line 1, column 1"},
                          Case{"{\"a\":1} x", "parse error at line 1, column 9"},
                          Case{"[1,\n2,]", "parse error at line 2, column 3"}}) {
        auto r = kestrova::platform::json::parse(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_TRUE(r.error().starts_with(c.starts_with)) << r.error();
        // nlohmann puts its exception name and number in front of its messages; that prefix must
        // not reach the caller.
        EXPECT_EQ(r.error().find("[json.exception"), std::string::npos);
    }
}

TEST(Json, ParseKeepsLastDuplicateButUniqueParseRefusesIt) {
    auto loose = kestrova::platform::json::parse(R"({"a":1,"a":2})");
    ASSERT_TRUE(loose.has_value());

    // The "a" inside "b" belongs to another object and is no repeat. The fault is the last "a",
    // which is found only if the outer object's keys are still remembered after the inner one
    // closes.
    auto strict = kestrova::platform::json::parse_unique_keys(R"({"a":1,"b":{"a":2,"c":3},"a":4})");
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error(), "duplicate field `a`");

    auto nested = kestrova::platform::json::parse_unique_keys(R"({"x":[{"k":1,"k":2}]})");
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error(), "duplicate field `k`");

    // The same key in sibling objects is fine.
    auto siblings = kestrova::platform::json::parse_unique_keys(R"([{"k":1},{"k":2}])");
    ASSERT_TRUE(siblings.has_value());
    EXPECT_EQ((*siblings)[1]["k"], 2);

    auto ordered = kestrova::platform::json::parse_ordered_unique_keys(R"({"z":1,"a":2})");
    ASSERT_TRUE(ordered.has_value());
    EXPECT_EQ(kestrova::platform::json::dump(*ordered), R"({"z":1,"a":2})");

    // The key check adds a failure without hiding others: broken syntax still gives the parser's
    // own text.
    auto bad = kestrova::platform::json::parse_unique_keys("{\"a\":");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("parse error")) << bad.error();
}

TEST(Json, RedactedParseNeverQuotesInput) {
    // The raw newline makes the string invalid, and nlohmann's message would normally quote the
    // text read so far, including the token's start.
    auto r = kestrova::platform::json::parse_redacted("{\"token\": \"sk-secret\nmore\"}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().find("sk-secret"), std::string::npos);
    EXPECT_TRUE(r.error().starts_with("syntax error at line 1")) << r.error();

    auto r2 = kestrova::platform::json::parse_redacted("{\n\"a\": tru}");
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().find("tru"), std::string::npos);
    EXPECT_TRUE(r2.error().starts_with("syntax error at line 2")) << r2.error();

    EXPECT_TRUE(kestrova::platform::json::parse_redacted(R"({"a":true})").has_value());

    // A number out of range is not a syntax error: named by its kind only, as before.
    auto r3 = kestrova::platform::json::parse_redacted(R"({"n": 1e999})");
    ASSERT_FALSE(r3.has_value());
    EXPECT_EQ(r3.error(), "invalid JSON");
}

// nested_arrays(3) gives "[[[]]]": the empty innermost array counts as a level.
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// nested_objects(2) gives {"a":{"a":1}}: the number at the centre adds no level, so `depth` is the
// exact nesting.
std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    text += std::string(depth, '}');
    return text;
}

TEST(Json, EveryReaderRefusesTextsNestedBeyondTheLimit) {
    const std::size_t limit = kestrova::platform::json::kMaxDepth;
    const std::vector<std::pair<std::string, std::function<std::string(std::size_t)>>> shapes = {
        {"arrays", nested_arrays}, {"objects", nested_objects}};
    // The parsers return different value types. Each wrapper drops the value and keeps only the
    // failure, with nullopt meaning the text was accepted, so one loop can cover every pair of
    // shape and parser.
    const std::vector<
        std::pair<std::string, std::function<std::optional<std::string>(const std::string&)>>>
        readers = {
            {"parse",
             [](const std::string& t) -> std::optional<std::string> {
                 auto r = kestrova::platform::json::parse(t);
                 return r ? std::nullopt : std::optional(r.error());
             }},
            {"parse_ordered",
             [](const std::string& t) -> std::optional<std::string> {
                 auto r = kestrova::platform::json::parse_ordered(t);
                 return r ? std::nullopt : std::optional(r.error());
             }},
            {"parse_unique_keys",
             [](const std::string& t) -> std::optional<std::string> {
                 auto r = kestrova::platform::json::parse_unique_keys(t);
                 return r ? std::nullopt : std::optional(r.error());
             }},
            {"parse_ordered_unique_keys",
             [](const std::string& t) -> std::optional<std::string> {
                 auto r = kestrova::platform::json::parse_ordered_unique_keys(t);
                 return r ? std::nullopt : std::optional(r.error());
             }},
            {"parse_redacted",
             [](const std::string& t) -> std::optional<std::string> {
                 auto r = kestrova::platform::json::parse_redacted(t);
                 return r ? std::nullopt : std::optional(r.error());
             }},
        };
    // Fixes the number shown to users, while the loops below take their limit from kMaxDepth.
    EXPECT_EQ(kestrova::platform::json::depth_failure(), "JSON nested more than 256 levels deep");
    for (const auto& [shape_name, shape] : shapes) {
        for (const auto& [reader_name, read] : readers) {
            // Names the shape and the parser in any failure message, which the loops would
            // otherwise leave unknown.
            SCOPED_TRACE(shape_name + " through " + reader_name);
            // The limit itself is still accepted; the first refusal comes one level later.
            EXPECT_EQ(read(shape(limit)), std::nullopt);
            EXPECT_EQ(read(shape(limit + 1)), kestrova::platform::json::depth_failure());
            // 100,000 levels: refused as soon as the limit is passed, so no deep value exists
            // to be copied, compared or destroyed later.
            EXPECT_EQ(read(shape(100000)), kestrova::platform::json::depth_failure());
            // Unclosed: the depth is met before the missing end.
            EXPECT_EQ(read(std::string(100000, '[')), kestrova::platform::json::depth_failure());
        }
    }
    // Brackets inside strings are text, not nesting.
    auto quoted = kestrova::platform::json::parse("[\"" + std::string(100000, '[') + "\"]");
    ASSERT_TRUE(quoted.has_value());
    // The full size shows that no bracket was lost, and the reference avoids copying the long
    // string.
    EXPECT_EQ((*quoted)[0].get_ref<const std::string&>().size(), 100000u);
}

TEST(Json, DeeperThanWalksAnyBuiltValueWithoutRecursing) {
    // A scalar has depth 0 and an empty array depth 1, so the limit is the greatest depth that is
    // not "deeper".
    EXPECT_FALSE(kestrova::platform::json::deeper_than(kestrova::platform::json::Json(1), 0));
    EXPECT_FALSE(kestrova::platform::json::deeper_than(kestrova::platform::json::Json::array(), 1));
    EXPECT_TRUE(kestrova::platform::json::deeper_than(kestrova::platform::json::Json::array(), 0));
    EXPECT_FALSE(kestrova::platform::json::deeper_than(
        *kestrova::platform::json::parse(nested_objects(kestrova::platform::json::kMaxDepth))));
    // The deep branch is the last child of a wide one.
    kestrova::platform::json::Json wide = kestrova::platform::json::Json::array(
        {1, 2, kestrova::platform::json::Json::object(),
         kestrova::platform::json::Json::array({kestrova::platform::json::Json::array()})});
    // The outer array, its last child and the empty array inside that make three levels. A walk
    // that followed only first children would stop at the number 1 and miss them.
    EXPECT_FALSE(kestrova::platform::json::deeper_than(wide, 3));
    EXPECT_TRUE(kestrova::platform::json::deeper_than(wide, 2));

    // 100,000 levels built in code (moving keeps it iterative; nlohmann destroys iteratively).
    kestrova::platform::json::Json deep = 1;
    for (int i = 0; i < 100000; ++i) {
        kestrova::platform::json::Json outer = kestrova::platform::json::Json::object();
        // Moving hands over the nested value without visiting it; a copy would descend through
        // every level built so far, on every turn.
        outer["k"] = std::move(deep);
        deep = std::move(outer);
    }
    EXPECT_TRUE(kestrova::platform::json::deeper_than(deep));
    // The walk must also work for the ordered type. This chain starts from an empty array, already
    // one level, and wraps it 100,000 times.
    kestrova::platform::json::OrderedJson deep_ordered =
        kestrova::platform::json::OrderedJson::array();
    for (int i = 0; i < 100000; ++i) {
        kestrova::platform::json::OrderedJson outer =
            kestrova::platform::json::OrderedJson::array();
        outer.push_back(std::move(deep_ordered));
        deep_ordered = std::move(outer);
    }
    EXPECT_TRUE(kestrova::platform::json::deeper_than(deep_ordered));
}

TEST(Json, FloatTextIsShortestPositionalWithAPoint) {
    // The digits are the fewest that read back as the same double, with zeros filling the
    // remaining places: 2^64 is exactly 18446744073709551616 but is written
    // 18446744073709552000.0. The closing ".0" keeps a whole-valued float distinct from an
    // integer.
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
    for (const auto& [v, text] : cases) EXPECT_EQ(kestrova::platform::json::float_text(v), text);
}

TEST(Json, QuoteTextEscapesQuotesBackslashesAndEveryControlCharacter) {
    // The explicit length 4 is needed because the string would otherwise end before its zero byte.
    // Control characters without a short escape are written as lower-case hex in braces. Escaping
    // goes by character, not by byte: C2 85 is the single character U+0085, while C2 A0, just past
    // the control range, stays as it is.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("\n\r\t\0", 4), "\"\\n\\r\\t\\0\""},
        {"\x1b\x7f", "\"\\u{1b}\\u{7f}\""},
        {"\xc2\x85", "\"\\u{85}\""},                    // C1 control (NEL)
        {"\xc2\xa0\xc3\xa9", "\"\xc2\xa0\xc3\xa9\""}};  // printable non-ASCII kept
    for (const auto& [in, out] : cases)
        EXPECT_EQ(kestrova::platform::json::quote_text(in), out) << in;
}

}  // namespace
