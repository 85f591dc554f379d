/*
 * Pins the exact texts that tool errors and the parameter reader produce. The error cases compare
 * whole prefixed strings; the reader cases open a JSON value, read fields from it and compare the
 * bare message, which lacks the kind's prefix. Each document sits in a named variable because the
 * reader only borrows it.
 */
#include "agent_tools/framework/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "agent_tools/framework/params.h"

namespace kestrova::tools {
namespace {

TEST(ToolErrorTest, EachKindShowsItsPrefix) {
    // The wording and number come from the operating system, so this expects ENOENT to be 2 with
    // its Linux text.
    EXPECT_EQ(ToolError::Io(ENOENT).to_string(),
              "IO error: No such file or directory (os error 2)");
    EXPECT_EQ(ToolError::InvalidArgument("x").to_string(), "Invalid argument: x");
    EXPECT_EQ(ToolError::NotFound("File not found: /w/a").to_string(),
              "Not found: File not found: /w/a");
    EXPECT_EQ(ToolError::AlreadyExists("x").to_string(), "Already exists: x");
    EXPECT_EQ(ToolError::Internal("x").to_string(), "Internal error: x");
    EXPECT_EQ(invalid_parameters("missing field `path`").to_string(),
              "Invalid argument: Invalid parameters: missing field `path`");
    EXPECT_EQ(serialization_error("bad").to_string(), "Internal error: Serialization error: bad");
}

struct ReaderCase {
    const char* json;
    const char* message;  // empty: reads fine
};

// 2.0 is refused although its value is whole: the kind of the JSON number decides.
TEST(ParamsReaderTest, NumbersMustBeWholeAndNotNegative) {
    const ReaderCase cases[] = {
        {R"({"n": 5})", ""},
        {R"({"n": -1})", "Invalid parameters: invalid value: integer `-1`, expected u64"},
        {R"({"n": 1.5})", "Invalid parameters: invalid type: floating point `1.5`, expected u64"},
        {R"({"n": 2.0})", "Invalid parameters: invalid type: floating point `2.0`, expected u64"},
        {R"({"n": "5"})", "Invalid parameters: invalid type: string \"5\", expected u64"},
        {R"({"n": null})", "Invalid parameters: invalid type: null, expected u64"},
        {R"({})", "Invalid parameters: missing field `n`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const platform::json::Json params = platform::json::Json::parse(c.json);
        auto r = Reader::open(params, "P");
        ASSERT_TRUE(r);
        auto n = r->required_u64("n");
        // Rows that read fine share the expected number 5, so a new success row needs that value
        // too.
        if (std::string(c.message).empty()) {
            ASSERT_TRUE(n);
            EXPECT_EQ(*n, 5u);
        } else {
            ASSERT_FALSE(n);
            EXPECT_EQ(n.error().message(), c.message);
        }
    }
}

TEST(ParamsReaderTest, ShapesAndOptionalValues) {
    const platform::json::Json array = platform::json::Json::array();
    const platform::json::Json null_value = nullptr;
    auto not_object = Reader::open(array, "ReadParams");
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error().message(),
              "Invalid parameters: invalid type: sequence, expected struct ReadParams");
    EXPECT_TRUE(Reader::open(null_value, "P", true));
    EXPECT_FALSE(Reader::open(null_value, "P", false));

    const platform::json::Json params =
        platform::json::Json::parse(R"({"s": null, "b": "yes", "l": ["a", 1]})");
    auto r = Reader::open(params, "P");
    ASSERT_TRUE(r);
    // Two layers: the outer result says the read succeeded, and the inner optional is empty
    // because the key holds null.
    auto s = r->optional_string("s");
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->has_value());
    // The key is present with the wrong kind, so the fallback does not hide the error; the absent
    // key below does get its fallback.
    EXPECT_EQ(r->bool_or("b", false).error().message(),
              "Invalid parameters: invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(*r->bool_or("absent", true), true);
    // The first element is accepted, and the message names the offending 1, not the list.
    EXPECT_EQ(r->required_string_list("l").error().message(),
              "Invalid parameters: invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace kestrova::tools
