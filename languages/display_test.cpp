/*
 * Pins down the JSON form of `SymbolDisplay` from both sides. The writer tests compare `to_json`
 * output byte for byte, so member order, omitted members and escaping are all part of the
 * contract. The reader tests feed `from_json` tables of accepted and refused texts, and check that
 * what the writer produces reads back equal. The last test bounds nesting, using generated input.
 */
#include "languages/display.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrova::languages {
namespace {

SymbolDisplay point() {
    // The row has no source range, so expected output built from this value has no `source`
    // member.
    return SymbolDisplay{"struct Point", {"pub"}, {DetailRow{"x", "f64", "field", std::nullopt}}};
}

TEST(DisplayWriterTest, CompactInDeclarationOrder) {
    EXPECT_EQ(
        to_json(point()),
        R"({"label":"struct Point","badges":["pub"],"details":[{"key":"x","value":"f64","style":"field"}]})");
    // Empty badges and details are left out entirely, not written as `[]`.
    EXPECT_EQ(to_json(SymbolDisplay{"MAX", {}, {}}), R"({"label":"MAX"})");
}

TEST(DisplayWriterTest, AbsentValueIsLeftOutAndSourceIsWrittenLast) {
    // Column 0 is a real position and must still be written; only an absent optional drops its
    // member.
    SymbolDisplay d{"fn f", {}, {DetailRow{"a", std::nullopt, "param", SourceRange{3, 0}}}};
    EXPECT_EQ(
        to_json(d),
        R"({"label":"fn f","details":[{"key":"a","style":"param","source":{"line":3,"column":0}}]})");
}

TEST(DisplayWriterTest, EscapesOnlyWhatJsonNeeds) {
    // The length is given because the text holds a NUL, at which a plain C string would stop: 17
    // bytes through the two of `\xC3\xA9`, then the NUL and `z`, make 19.
    SymbolDisplay d{std::string("a\"b\\c/d\n\t\x01\x1f\b\f\r \xC3\xA9\0z", 19), {}, {}};
    EXPECT_EQ(to_json(d),
              "{\"label\":\"a\\\"b\\\\c/d\\n\\t\\u0001\\u001f\\b\\f\\r \xC3\xA9\\u0000z\"}");
}

TEST(DisplayWriterTest, InvalidUtf8BecomesReplacementCharacter) {
    // The literal is split because `b` is a hex digit and would otherwise be read as part of the
    // `\xff` escape. The expected text below is split for the same reason.
    SymbolDisplay d{
        "a\xff"
        "b",
        {},
        {}};
    std::string json = to_json(d);
    EXPECT_EQ(json,
              "{\"label\":\"a\xEF\xBF\xBD"
              "b\"}");
    // The reader refuses a raw `\xff` byte, so the writer's replacement is what keeps its output
    // readable.
    EXPECT_TRUE(from_json(json).has_value());
}

TEST(DisplayReaderTest, RoundTrips) {
    // 4294967295 is the largest line a u32 holds; one more is refused in the table of
    // `RefusedShapes`.
    SymbolDisplay full{"line\nbreak ü",
                       {"pub", "async"},
                       {DetailRow{"x", "f64", "field", std::nullopt},
                        DetailRow{"y", std::nullopt, "param", SourceRange{4294967295u, 7}}}};
    // The default value has an empty label. It comes back only if the writer still emits `label`,
    // since the reader requires that field.
    for (const SymbolDisplay& d : {point(), full, SymbolDisplay{}}) {
        auto back = from_json(to_json(d));
        // Stops the test before `*back` is read, which is undefined when the result holds an
        // error.
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, d);
    }
}

TEST(DisplayReaderTest, AcceptedShapes) {
    struct Case {
        const char* text;
        SymbolDisplay expected;
    };
    // Unknown members are skipped, even one with its own `label` inside, and members may come in
    // any order. Null counts as absent for `value` and `source`. In the array forms position
    // decides the field: a detail is key, value, style, source, where only the trailing source may
    // be dropped, so a missing value needs an explicit null.
    const Case cases[] = {
        {R"({"label":"x"})", {"x", {}, {}}},
        {R"({"label":"x","extra":[1,2]})", {"x", {}, {}}},
        {R"({"extra":{"label":1},"label":"x","label2":null})", {"x", {}, {}}},
        {R"({"badges":["a"],"label":"x"})", {"x", {"a"}, {}}},
        {" \t\r\n{\"label\":\"x\"} \n\r\t ", {"x", {}, {}}},
        {R"({"label":"x","details":[{"key":"k","value":null,"style":"s","source":null}]})",
         {"x", {}, {DetailRow{"k", std::nullopt, "s", std::nullopt}}}},
        {R"({"label":"x","details":[{"style":"s","key":"k","other":1}]})",
         {"x", {}, {DetailRow{"k", std::nullopt, "s", std::nullopt}}}},
        {R"({"label":"x","details":[{"key":"k","style":"s","source":{"column":2,"line":1}}]})",
         {"x", {}, {DetailRow{"k", std::nullopt, "s", SourceRange{1, 2}}}}},
        // The array forms of each record.
        {R"(["x"])", {"x", {}, {}}},
        {R"(["x",["b"]])", {"x", {"b"}, {}}},
        {R"(["x",[],[["k",null,"s"],["k2","v","s2",[5,6]]]])",
         {"x",
          {},
          {DetailRow{"k", std::nullopt, "s", std::nullopt},
           DetailRow{"k2", "v", "s2", SourceRange{5, 6}}}}},
        {R"({"label":"x","details":[{"key":"k","style":"s","source":[1,2]}]})",
         {"x", {}, {DetailRow{"k", std::nullopt, "s", SourceRange{1, 2}}}}},
    };
    for (const Case& c : cases) {
        auto got = from_json(c.text);
        ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.text;
    }
}

TEST(DisplayReaderTest, RefusedShapes) {
    struct Case {
        const char* text;
        const char* error_part;
    };
    // Null is refused for `label`, `badges` and `details`, unlike the optional fields. Numbers
    // must be integers in u32 range: 1.0 fails although it is whole, as do -1 and 4294967296.
    const Case cases[] = {
        {R"({"badges":[]})", "missing field `label`"},
        {R"({"label":"a","label":"b"})", "duplicate field `label`"},
        {R"({"label":"a","badges":[],"badges":[]})", "duplicate field `badges`"},
        {R"({"label":"x","details":[{"key":"k","style":"s","key":"j"}]})", "duplicate field `key`"},
        {R"({"label":"x","details":[{"key":"k"}]})", "missing field `style`"},
        {R"({"label":"x","details":[{"style":"s"}]})", "missing field `key`"},
        {R"({"label":null})", "invalid type: null"},
        {R"({"label":"x","badges":null})", "invalid type: null"},
        {R"({"label":"x","details":null})", "invalid type: null"},
        {R"({"label":"x","badges":[1]})", "invalid type: integer"},
        {R"({"label":7})", "invalid type: integer"},
        {R"("x")", "invalid type: string"},
        {R"(null)", "invalid type: null"},
        {R"({"label":"x","details":[{"key":"k","style":"s","source":{"line":-1,"column":0}}]})",
         "expected u32"},
        {R"({"label":"x","details":[{"key":"k","style":"s","source":{"line":1.5,"column":0}}]})",
         "floating point"},
        {R"({"label":"x","details":[{"key":"k","style":"s","source":{"line":1.0,"column":0}}]})",
         "floating point"},
        {R"({"label":"x","details":[{"key":"k","style":"s","source":{"line":4294967296,"column":0}}]})",
         "expected u32"},
        {R"({"label":"x","details":[{"key":"k","style":"s","source":{"line":1}}]})",
         "missing field `column`"},
        {R"({"label":"x","details":[{"key":"k","style":"s","source":{"line":1,"column":2,"line":3}}]})",
         "duplicate field `line`"},
        {R"([])", "invalid length 0"},
        {R"(["x",[],[],1])", "invalid length 4"},
        {R"({"label":"x","details":[["k","v"]]})", "invalid length 2"},
        {R"({"label":"x","details":[["k","v","s",null,1]]})", "invalid length 5"},
        {R"({"label":"x","details":[{"key":"k","style":"s","source":[1]}]})", "invalid length 1"},
        {R"({"label":"x"} trailing)", ""},
        {R"({"label":"x"}{})", ""},
        {R"({"label":"x")", ""},
        {"{", ""},
        {"", ""},
        {"\xEF\xBB\xBF{\"label\":\"x\"}", ""},
        {"{\"label\":\"\xff\"}", ""},
    };
    for (const Case& c : cases) {
        auto got = from_json(c.text);
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_NE(got.error().find(c.error_part), std::string::npos)
            << c.text << " gave " << got.error();
        // A refusal must carry a message, whatever part of it the row asks for.
        EXPECT_FALSE(got.error().empty());
    }
}

std::string nested(std::size_t depth) {
    // `depth` levels: the outer object, then arrays inside an unknown member.
    std::string s = "{\"label\":\"x\",\"extra\":";
    // Starts at 1 because the outer object is already one level: depth 3 gives
    // `{"label":"x","extra":[[]]}`. The depth must be at least 2, or `extra` has no value and the
    // text is not valid JSON.
    for (std::size_t i = 1; i < depth; ++i) s += '[';
    for (std::size_t i = 1; i < depth; ++i) s += ']';
    return s + "}";
}

TEST(DisplayReaderTest, NestingLimit) {
    // The limit is inclusive, and levels inside a skipped unknown member count towards it.
    EXPECT_TRUE(from_json(nested(kMaxDepth)).has_value());
    auto deep = from_json(nested(kMaxDepth + 1));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error(), "recursion limit exceeded");
    // Far deeper input is refused without exhausting the stack.
    EXPECT_FALSE(from_json(nested(1'000'000)).has_value());
}

}  // namespace
}  // namespace kestrova::languages
