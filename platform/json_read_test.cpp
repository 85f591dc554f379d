#include "platform/json_read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace json = kestrova_platform::json;
namespace read = kestrova_platform::json::read;
using json::Json;
using read::Dialect;
using read::Outcome;

// The failure text of a typed read, or "" when it succeeded.
template <class T>
std::string failure_of(const read::Read<T>& r) {
    return r ? std::string() : r.error();
}

TEST(ReadKit, NullIsNamedByTheDialect) {
    const Dialect args{.null_name = "unit value", .array_records = true};
    struct Row {
        const Dialect* dialect;
        Json value;
        const char* want;
    };
    const Row rows[] = {
        {&read::kPlain, nullptr, "invalid type: null, expected a string"},
        {&read::kUnit, nullptr, "invalid type: unit value, expected a string"},
        {&args, nullptr, "invalid type: unit value, expected a string"},
        // Everything but null is named alike by every dialect.
        {&read::kPlain, true, "invalid type: boolean `true`, expected a string"},
        {&read::kUnit, -3, "invalid type: integer `-3`, expected a string"},
        {&read::kPlain, 1e-7, "invalid type: floating point `0.0000001`, expected a string"},
        {&read::kUnit, Json::array(), "invalid type: sequence, expected a string"},
        {&read::kPlain, Json::object(), "invalid type: map, expected a string"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(failure_of(row.dialect->string(row.value)), row.want) << row.value.dump();
    }
    EXPECT_EQ(read::kPlain.invalid_value(Json(-1), "u8"),
              "invalid value: integer `-1`, expected u8");
}

TEST(ReadKit, TypedReadersAcceptTheirKindAndNameTheRest) {
    const Dialect& d = read::kPlain;
    struct Row {
        std::function<std::string()> read;
        const char* want;  // "" when the read succeeds
    };
    const Json built_signed = Json(static_cast<std::int64_t>(7));  // non-negative, held signed
    const Row rows[] = {
        {[&] { return failure_of(d.string(Json("x"))); }, ""},
        {[&] { return failure_of(d.boolean(Json(false))); }, ""},
        {[&] { return failure_of(d.boolean(Json(1))); },
         "invalid type: integer `1`, expected a boolean"},
        {[&] { return failure_of(d.u64(Json(18446744073709551615ULL))); }, ""},
        {[&] { return failure_of(d.u64(built_signed)); }, ""},
        {[&] { return failure_of(d.u64(Json(-1))); }, "invalid value: integer `-1`, expected u64"},
        {[&] { return failure_of(d.u64(Json(2.0))); },
         "invalid type: floating point `2.0`, expected u64"},
        {[&] { return failure_of(d.u64(Json("7"))); }, "invalid type: string \"7\", expected u64"},
        {[&] { return failure_of(d.u32(Json(4294967295ULL))); }, ""},
        {[&] { return failure_of(d.u32(Json(4294967296ULL))); },
         "invalid value: integer `4294967296`, expected u32"},
        {[&] { return failure_of(d.u32(Json(-5))); }, "invalid value: integer `-5`, expected u32"},
        {[&] { return failure_of(d.u32(Json(nullptr))); }, "invalid type: null, expected u32"},
        {[&] { return failure_of(d.f64(Json(3))); }, ""},
        {[&] { return failure_of(d.f64(Json(true))); },
         "invalid type: boolean `true`, expected f64"},
        {[&] { return failure_of(d.f32(Json("1"))); }, "invalid type: string \"1\", expected f32"},
        {[&] {
             return failure_of(d.string_list(Json::array({"a", "b"})));
         },
         ""},
        {[&] {
             return failure_of(d.string_list(Json::array({"a", 2})));
         },
         "invalid type: integer `2`, expected a string"},
        {[&] { return failure_of(d.string_list(Json("a"))); },
         "invalid type: string \"a\", expected a sequence"},
        {[&] {
             return failure_of(d.word(Json("data"), {"text", "data"}, "a kind"));
         },
         ""},
        {[&] {
             return failure_of(d.word(Json("Data"), {"text", "data"}, "a kind"));
         },
         "unknown variant `Data`, expected `text` or `data`"},
        {[&] {
             return failure_of(d.word(Json("x"), {"a", "b", "c"}, "a kind"));
         },
         "unknown variant `x`, expected one of `a`, `b`, `c`"},
        {[&] {
             return failure_of(d.word(Json(1), {"a", "b"}, "a kind"));
         },
         "invalid type: integer `1`, expected a kind"},
        {[&] { return failure_of(d.nullable(Json(nullptr), &Dialect::u64)); }, ""},
        {[&] { return failure_of(d.nullable(Json("x"), &Dialect::u64)); },
         "invalid type: string \"x\", expected u64"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(rows[i].read(), rows[i].want) << i;

    EXPECT_EQ(d.word(Json("data"), {"text", "data"}, "a kind").value(), 1u);
    EXPECT_EQ(d.nullable(Json(nullptr), &Dialect::string).value(), std::nullopt);
    EXPECT_EQ(d.string_list(Json::array({"a", "b"})).value(), (std::vector<std::string>{"a", "b"}));
}

TEST(ReadKit, FloatsBeyondTheirRangeBecomeInfiniteNotUndefined) {
    EXPECT_EQ(read::kPlain.f32(Json(1e300)).value(), std::numeric_limits<float>::infinity());
    EXPECT_EQ(read::kPlain.f32(Json(-1e39)).value(), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(read::kPlain.f32(Json(0.7)).value(), 0.7f);
    // The largest float plus a little less than half a unit in the last place still rounds down.
    const double just_below = static_cast<double>(std::numeric_limits<float>::max()) + 0x1p102;
    EXPECT_EQ(read::to_f32(just_below), std::numeric_limits<float>::max());
}

TEST(ReadKit, MemberAndWholeNumber) {
    const Json object = {{"a", 1}};
    EXPECT_EQ(read::member(object, "a"), &object.at("a"));
    EXPECT_EQ(read::member(object, "b"), nullptr);
    EXPECT_EQ(read::member(Json::array({1}), "a"), nullptr);

    EXPECT_EQ(read::whole_number(Json(5)), 5u);
    EXPECT_EQ(read::whole_number(Json(static_cast<std::int64_t>(0))), 0u);
    EXPECT_EQ(read::whole_number(Json(-1)), std::nullopt);
    EXPECT_EQ(read::whole_number(Json(1.0)), std::nullopt);
    EXPECT_EQ(read::whole_number(Json("1")), std::nullopt);
}

// A record of three fields: `a` (required, alias `A`), `b` (required), `c` (optional).
struct Thing {
    std::string a;
    std::uint64_t b = 0;
    std::optional<std::string> c;
    std::vector<read::Field> fields(const Dialect& d) {
        return {
            {"a", "A", true, [this, &d](const Json& v) { return read::store(d.string(v), a); }},
            {"b", "", true, [this, &d](const Json& v) { return read::store(d.u64(v), b); }},
            {"c", "", false, [this, &d](const Json& v) { return read::store(d.string(v), c); }},
        };
    }
};

TEST(ReadKit, RecordsInObjectForm) {
    struct Row {
        Json value;
        std::optional<std::string> want;
    };
    const Row rows[] = {
        {{{"a", "x"}, {"b", 2}, {"zzz", 1}}, std::nullopt},
        {{{"A", "x"}, {"b", 2}}, std::nullopt},  // by its alias
        {{{"A", "x"}, {"a", "y"}, {"b", 2}}, "duplicate field `a`"},
        {{{"b", 2}}, "missing field `a`"},
        {{{"a", "x"}}, "missing field `b`"},
        // Present keys are read, in ascending order, before missing ones are reported.
        {{{"b", "no"}}, "invalid type: string \"no\", expected u64"},
        {{{"a", 1}, {"b", "no"}}, "invalid type: integer `1`, expected a string"},
        // Without null_skips_optional a null optional field is handed to its reader.
        {{{"a", "x"}, {"b", 2}, {"c", nullptr}}, "invalid type: null, expected a string"},
        {Json::array({"x", 2}), "invalid type: sequence, expected struct Thing"},
        {Json("s"), "invalid type: string \"s\", expected struct Thing"},
    };
    for (const Row& row : rows) {
        Thing t;
        const auto fields = t.fields(read::kPlain);
        EXPECT_EQ(read::kPlain.record(row.value, "Thing", fields), row.want) << row.value.dump();
    }
    Thing t;
    const auto fields = t.fields(read::kPlain);
    ASSERT_EQ(read::kPlain.record(Json{{"A", "x"}, {"b", 2}, {"c", "z"}}, "Thing", fields),
              std::nullopt);
    EXPECT_EQ(t.a, "x");
    EXPECT_EQ(t.b, 2u);
    EXPECT_EQ(t.c, "z");
}

TEST(ReadKit, RecordsInArrayFormWhenTheDialectAllowsIt) {
    const Dialect args{
        .null_name = "unit value", .array_records = true, .null_skips_optional = true};
    struct Row {
        Json value;
        std::optional<std::string> want;
    };
    const Row rows[] = {
        {Json::array({"y", 3, nullptr}), std::nullopt},
        {Json::array({"y", 3, "z"}), std::nullopt},
        {Json::array({"y"}), "invalid length 1, expected struct Thing with 3 elements"},
        {Json::array({"y", 1, "z", 4}), "invalid length 4, expected fewer elements in array"},
        {Json::array({nullptr, 1, "z"}), "invalid type: unit value, expected a string"},
        // Object form reads alike; a null optional field is left unread.
        {{{"a", "x"}, {"b", 1}, {"c", nullptr}}, std::nullopt},
        {{{"a", "x"}, {"b", nullptr}}, "invalid type: unit value, expected u64"},
        {Json(true), "invalid type: boolean `true`, expected struct Thing"},
    };
    for (const Row& row : rows) {
        Thing t;
        const auto fields = t.fields(args);
        EXPECT_EQ(args.record(row.value, "Thing", fields), row.want) << row.value.dump();
    }
    Thing t;
    t.c = "kept";
    const auto fields = t.fields(args);
    ASSERT_EQ(args.record(Json::array({"y", 3, nullptr}), "Thing", fields), std::nullopt);
    EXPECT_EQ(t.a, "y");
    EXPECT_EQ(t.b, 3u);
    EXPECT_EQ(t.c, "kept") << "a null optional field is not read";
}

TEST(ReadKit, RecordsReadFromTextStopAtTheDepthLimit) {
    // A field's value may nest as deep as the parser allows, and no deeper.
    auto nested = [](std::size_t levels) {
        return R"({"a":"x","b":1,"c":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    Thing t;
    auto fields = t.fields(read::kPlain);
    fields[2].read = [](const Json& v) -> Outcome {
        if (!v.is_array()) return "not an array";
        return std::nullopt;
    };
    auto fits = json::parse(nested(json::kMaxDepth - 1));
    ASSERT_TRUE(fits.has_value()) << fits.error();
    EXPECT_EQ(read::kPlain.record(*fits, "Thing", fields), std::nullopt);
    auto deeper = json::parse(nested(json::kMaxDepth));
    ASSERT_FALSE(deeper.has_value());
    EXPECT_EQ(deeper.error(), json::depth_failure());
}

TEST(ReadKit, CountsAndRealsFromNumbersOrText) {
    struct Row {
        Json value;
        std::optional<std::uint32_t> value_read;
        const char* failure;
    };
    const Row rows[] = {
        {Json(7), 7u, ""},
        {Json("+42"), 42u, ""},
        {Json("4294967295"), 4294967295u, ""},
        {Json(""), std::nullopt, "cannot parse integer from empty string"},
        {Json("+"), std::nullopt, "invalid digit found in string"},
        {Json("99999999999x"), std::nullopt, "invalid digit found in string"},
        {Json("4294967296"), std::nullopt, "number too large to fit in target type"},
        {Json(4294967296ULL), std::nullopt, "invalid u32"},
        {Json(-1), std::nullopt, "invalid u32"},
        {Json(1.0), std::nullopt, "invalid u32"},
        {Json(nullptr), std::nullopt, "expected number or string"},
        {Json::array(), std::nullopt, "expected number or string"},
    };
    for (const Row& row : rows) {
        auto r = read::count(row.value);
        if (row.value_read) {
            EXPECT_EQ(r.value(), *row.value_read) << row.value.dump();
        } else {
            EXPECT_EQ(failure_of(r), row.failure) << row.value.dump();
        }
    }

    EXPECT_EQ(read::real_text("0.5").value(), 0.5f);
    EXPECT_EQ(read::real_text("-InFiNiTy").value(), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(read::real_text("nan").value()));
    EXPECT_EQ(read::real_text("1e39").value(), std::numeric_limits<float>::infinity());
    EXPECT_EQ(read::real_text("1e-60").value(), 0.0f);
    EXPECT_EQ(read::real_text("").error(), "cannot parse float from empty string");
    for (const char* bad : {".", "1e", "0x1p3", " 1", "1.5f", "nan(1)"}) {
        EXPECT_EQ(read::real_text(bad).error(), "invalid float literal") << bad;
    }
}

}  // namespace
