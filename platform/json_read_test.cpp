/*
 * Checks the record and value readers by exact result and exact failure text, since callers pass
 * those texts on unchanged. Most tests are tables: each row pairs an input with the text it must
 * give, and one loop runs the rows and prints the input or row number on a mismatch. Record tests
 * go through Thing, whose fields() builds readers that write straight into that object, so each
 * table row makes a new Thing and then its field table, and nothing read by one row reaches the
 * next.
 */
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

// The failure text of a typed read, or "" when it succeeded.
template <class T>
std::string failure_of(const kestrova::platform::json::Read<T>& r) {
    // Success maps to the empty string, so one column of wanted texts can hold both results; this
    // works only while no failure text is itself empty.
    return r ? std::string() : r.error();
}

TEST(ReadKit, NullIsNamedByTheDialect) {
    // No record is read in this test. array_records is set so that this dialect differs from
    // kUnit, showing that null's name follows null_name alone.
    const kestrova::platform::json::Dialect args{.null_name = "unit value", .array_records = true};
    struct Row {
        // Not owned: points at a namespace constant or at the local `args`, which outlives the
        // rows.
        const kestrova::platform::json::Dialect* dialect;
        kestrova::platform::json::Json value;
        const char* want;
    };
    // The C++ type of each literal picks the JSON kind: nullptr becomes null, -3 an integer and
    // 1e-7 a floating point value, whose text is written out in full as 0.0000001 rather than with
    // an exponent.
    const Row rows[] = {
        {&kestrova::platform::json::kPlain, nullptr, "invalid type: null, expected a string"},
        {&kestrova::platform::json::kUnit, nullptr, "invalid type: unit value, expected a string"},
        {&args, nullptr, "invalid type: unit value, expected a string"},
        // Everything but null is named alike by every dialect.
        {&kestrova::platform::json::kPlain, true,
         "invalid type: boolean `true`, expected a string"},
        {&kestrova::platform::json::kUnit, -3, "invalid type: integer `-3`, expected a string"},
        {&kestrova::platform::json::kPlain, 1e-7,
         "invalid type: floating point `0.0000001`, expected a string"},
        {&kestrova::platform::json::kUnit, kestrova::platform::json::Json::array(),
         "invalid type: sequence, expected a string"},
        {&kestrova::platform::json::kPlain, kestrova::platform::json::Json::object(),
         "invalid type: map, expected a string"},
    };
    // The string reader serves for the whole table because it refuses every kind listed, so each
    // row reaches the text that names the found value.
    for (const Row& row : rows) {
        EXPECT_EQ(failure_of(row.dialect->string(row.value)), row.want) << row.value.dump();
    }
    // The expected words are the caller's own: "u8" has no typed reader here, yet it appears in
    // the text as given.
    EXPECT_EQ(
        kestrova::platform::json::kPlain.invalid_value(kestrova::platform::json::Json(-1), "u8"),
        "invalid value: integer `-1`, expected u8");
}

TEST(ReadKit, TypedReadersAcceptTheirKindAndNameTheRest) {
    const kestrova::platform::json::Dialect& d = kestrova::platform::json::kPlain;
    struct Row {
        // Wrapping each read in a closure lets readers with different result types share one
        // table. The closures hold `d` and `built_signed` by reference, so they must run inside
        // this test.
        std::function<std::string()> read;
        const char* want;  // "" when the read succeeds
    };
    // Parsed text would hold 7 unsigned. A u64 reader that looked only for the unsigned form would
    // pass on parsed input and still refuse this value.
    const kestrova::platform::json::Json built_signed =
        kestrova::platform::json::Json(static_cast<std::int64_t>(7));  // non-negative, held signed
    // The limits are tested on both sides: 4294967295 is the last u32, and 4294967296 is still a
    // whole number, so it fails as "invalid value". 2.0 fails as "invalid type" instead, because
    // it is held as floating point even though its value is whole.
    const Row rows[] = {
        {[&] { return failure_of(d.string(kestrova::platform::json::Json("x"))); }, ""},
        {[&] { return failure_of(d.boolean(kestrova::platform::json::Json(false))); }, ""},
        {[&] { return failure_of(d.boolean(kestrova::platform::json::Json(1))); },
         "invalid type: integer `1`, expected a boolean"},
        {[&] { return failure_of(d.u64(kestrova::platform::json::Json(18446744073709551615ULL))); },
         ""},
        {[&] { return failure_of(d.u64(built_signed)); }, ""},
        {[&] { return failure_of(d.u64(kestrova::platform::json::Json(-1))); },
         "invalid value: integer `-1`, expected u64"},
        {[&] { return failure_of(d.u64(kestrova::platform::json::Json(2.0))); },
         "invalid type: floating point `2.0`, expected u64"},
        {[&] { return failure_of(d.u64(kestrova::platform::json::Json("7"))); },
         "invalid type: string \"7\", expected u64"},
        {[&] { return failure_of(d.u32(kestrova::platform::json::Json(4294967295ULL))); }, ""},
        {[&] { return failure_of(d.u32(kestrova::platform::json::Json(4294967296ULL))); },
         "invalid value: integer `4294967296`, expected u32"},
        {[&] { return failure_of(d.u32(kestrova::platform::json::Json(-5))); },
         "invalid value: integer `-5`, expected u32"},
        {[&] { return failure_of(d.u32(kestrova::platform::json::Json(nullptr))); },
         "invalid type: null, expected u32"},
        {[&] { return failure_of(d.f64(kestrova::platform::json::Json(3))); }, ""},
        {[&] { return failure_of(d.f64(kestrova::platform::json::Json(true))); },
         "invalid type: boolean `true`, expected f64"},
        {[&] { return failure_of(d.f32(kestrova::platform::json::Json("1"))); },
         "invalid type: string \"1\", expected f32"},
        {[&] {
             return failure_of(d.string_list(kestrova::platform::json::Json::array({"a", "b"})));
         },
         ""},
        {[&] {
             // The list fails with the text of the element that was refused, here 2, and does not
             // say at which index it stood.
             return failure_of(d.string_list(kestrova::platform::json::Json::array({"a", 2})));
         },
         "invalid type: integer `2`, expected a string"},
        {[&] { return failure_of(d.string_list(kestrova::platform::json::Json("a"))); },
         "invalid type: string \"a\", expected a sequence"},
        {[&] {
             return failure_of(
                 d.word(kestrova::platform::json::Json("data"), {"text", "data"}, "a kind"));
         },
         ""},
        {[&] {
             // Words are compared with their letter case, so "Data" is not "data". With two words
             // the text joins them by "or".
             return failure_of(
                 d.word(kestrova::platform::json::Json("Data"), {"text", "data"}, "a kind"));
         },
         "unknown variant `Data`, expected `text` or `data`"},
        {[&] {
             // From three words on, the text changes to the "one of" form.
             return failure_of(
                 d.word(kestrova::platform::json::Json("x"), {"a", "b", "c"}, "a kind"));
         },
         "unknown variant `x`, expected one of `a`, `b`, `c`"},
        {[&] {
             // A value that is not a string never gets as far as the words; the text uses the
             // caller's phrase "a kind" in place of the list.
             return failure_of(d.word(kestrova::platform::json::Json(1), {"a", "b"}, "a kind"));
         },
         "invalid type: integer `1`, expected a kind"},
        {[&] {
             // The member pointer chooses the reader and thereby the result type. Null is answered
             // before that reader is called; u64 on its own would refuse it.
             return failure_of(d.nullable(kestrova::platform::json::Json(nullptr),
                                          &kestrova::platform::json::Dialect::u64));
         },
         ""},
        {[&] {
             return failure_of(d.nullable(kestrova::platform::json::Json("x"),
                                          &kestrova::platform::json::Dialect::u64));
         },
         "invalid type: string \"x\", expected u64"},
    };
    // A closure cannot be printed usefully, so the row number, counted from 0, identifies a
    // failing row.
    for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(rows[i].read(), rows[i].want) << i;

    // The result is the position in the word list, counted from 0: "data" is second, so 1.
    // Reordering a caller's words therefore changes what the index means.
    EXPECT_EQ(d.word(kestrova::platform::json::Json("data"), {"text", "data"}, "a kind").value(),
              1u);
    // Two layers are involved: value() takes off the read's success, and what remains is an empty
    // optional standing for null.
    EXPECT_EQ(d.nullable(kestrova::platform::json::Json(nullptr),
                         &kestrova::platform::json::Dialect::string)
                  .value(),
              std::nullopt);
    // The parentheses around the expected vector keep the comma inside its braces from splitting
    // the macro's arguments.
    EXPECT_EQ(d.string_list(kestrova::platform::json::Json::array({"a", "b"})).value(),
              (std::vector<std::string>{"a", "b"}));
}

TEST(ReadKit, FloatsBeyondTheirRangeBecomeInfiniteNotUndefined) {
    // 1e300 fits a double but lies far beyond the largest float, about 3.4e38, and C++ leaves a
    // plain conversion of such a value undefined.
    EXPECT_EQ(kestrova::platform::json::kPlain.f32(kestrova::platform::json::Json(1e300)).value(),
              std::numeric_limits<float>::infinity());
    // The sign must survive: -1e39 is below the lowest float and becomes negative infinity.
    EXPECT_EQ(kestrova::platform::json::kPlain.f32(kestrova::platform::json::Json(-1e39)).value(),
              -std::numeric_limits<float>::infinity());
    EXPECT_EQ(kestrova::platform::json::kPlain.f32(kestrova::platform::json::Json(0.7)).value(),
              0.7f);
    // The largest float plus a little less than half a unit in the last place still rounds down.
    const double just_below = static_cast<double>(std::numeric_limits<float>::max()) + 0x1p102;
    // Floats near the maximum are 2^104 apart, so the point where rounding turns to infinity is
    // 2^103 above it, and adding 2^102 stays short of that. A simple test for "greater than the
    // largest float" would wrongly give infinity here.
    EXPECT_EQ(kestrova::platform::json::to_f32(just_below), std::numeric_limits<float>::max());
}

TEST(ReadKit, MemberAndWholeNumber) {
    const kestrova::platform::json::Json object = {{"a", 1}};
    // Comparing addresses shows that the result points into `object` itself and is no copy, so it
    // is usable only while `object` lives and keeps that member.
    EXPECT_EQ(kestrova::platform::json::member(object, "a"), &object.at("a"));
    EXPECT_EQ(kestrova::platform::json::member(object, "b"), nullptr);
    // Looking up a key in an array gives nullptr rather than throwing, so callers need no type
    // check first.
    EXPECT_EQ(kestrova::platform::json::member(kestrova::platform::json::Json::array({1}), "a"),
              nullptr);

    // An int literal is held signed, as is the zero below; both count as whole because they are
    // not negative.
    EXPECT_EQ(kestrova::platform::json::whole_number(kestrova::platform::json::Json(5)), 5u);
    EXPECT_EQ(kestrova::platform::json::whole_number(
                  kestrova::platform::json::Json(static_cast<std::int64_t>(0))),
              0u);
    EXPECT_EQ(kestrova::platform::json::whole_number(kestrova::platform::json::Json(-1)),
              std::nullopt);
    // The kind decides, not the value: 1.0 is held as floating point and so is no whole number.
    EXPECT_EQ(kestrova::platform::json::whole_number(kestrova::platform::json::Json(1.0)),
              std::nullopt);
    EXPECT_EQ(kestrova::platform::json::whole_number(kestrova::platform::json::Json("1")),
              std::nullopt);
}

// A record of three fields: `a` (required, alias `A`), `b` (required), `c` (optional).
struct Thing {
    std::string a;
    std::uint64_t b = 0;
    // Stays empty unless the reader of `c` runs and succeeds, so a test can tell an absent field
    // from one that was read.
    std::optional<std::string> c;
    // The readers keep `this` and a reference to `d`, so the Thing must not move or be destroyed
    // before the table, and the dialect must outlive it as well. The order a, b, c matters: it
    // sets the element order of the array form and which missing field is named first.
    std::vector<kestrova::platform::json::Field> fields(
        const kestrova::platform::json::Dialect& d) {
        return {
            {"a", "A", true,
             [this, &d](const kestrova::platform::json::Json& v) {
                 // On success store moves the string into `a`; on failure it hands back the text
                 // and leaves `a` as it was.
                 return kestrova::platform::json::store(d.string(v), a);
             }},
            {"b", "", true,
             [this, &d](const kestrova::platform::json::Json& v) {
                 return kestrova::platform::json::store(d.u64(v), b);
             }},
            {"c", "", false,
             [this, &d](const kestrova::platform::json::Json& v) {
                 // This is the plain string reader, not a nullable one, so a null that reaches it
                 // fails. The string is assigned into the optional because store lets the target's
                 // type differ from the value's.
                 return kestrova::platform::json::store(d.string(v), c);
             }},
        };
    }
};

TEST(ReadKit, RecordsInObjectForm) {
    struct Row {
        kestrova::platform::json::Json value;
        std::optional<std::string> want;
    };
    // An object cannot hold the same key twice, so a duplicate arises here only from a key
    // together with its alias. "A" sorts before "a", so the alias is read first and the key is the
    // repeat; the text names the key either way.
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
        {kestrova::platform::json::Json::array({"x", 2}),
         "invalid type: sequence, expected struct Thing"},
        {kestrova::platform::json::Json("s"), "invalid type: string \"s\", expected struct Thing"},
    };
    // A failing record may already have stored some fields, so every row starts from a new Thing.
    for (const Row& row : rows) {
        Thing t;
        const auto fields = t.fields(kestrova::platform::json::kPlain);
        EXPECT_EQ(kestrova::platform::json::kPlain.record(row.value, "Thing", fields), row.want)
            << row.value.dump();
    }
    Thing t;
    const auto fields = t.fields(kestrova::platform::json::kPlain);
    // Asserted rather than expected, because the stored values below mean nothing if the read
    // failed. The first key is the alias, so `a` must be filled through it.
    ASSERT_EQ(
        kestrova::platform::json::kPlain.record(
            kestrova::platform::json::Json{{"A", "x"}, {"b", 2}, {"c", "z"}}, "Thing", fields),
        std::nullopt);
    EXPECT_EQ(t.a, "x");
    EXPECT_EQ(t.b, 2u);
    EXPECT_EQ(t.c, "z");
}

TEST(ReadKit, RecordsInArrayFormWhenTheDialectAllowsIt) {
    const kestrova::platform::json::Dialect args{
        .null_name = "unit value", .array_records = true, .null_skips_optional = true};
    struct Row {
        kestrova::platform::json::Json value;
        std::optional<std::string> want;
    };
    // An array must have an element for every field, even an optional one: `c` may be null but not
    // left out, so one element out of three is too short. A null for the required `a` is still
    // handed to its reader and fails.
    const Row rows[] = {
        {kestrova::platform::json::Json::array({"y", 3, nullptr}), std::nullopt},
        {kestrova::platform::json::Json::array({"y", 3, "z"}), std::nullopt},
        {kestrova::platform::json::Json::array({"y"}),
         "invalid length 1, expected struct Thing with 3 elements"},
        {kestrova::platform::json::Json::array({"y", 1, "z", 4}),
         "invalid length 4, expected fewer elements in array"},
        {kestrova::platform::json::Json::array({nullptr, 1, "z"}),
         "invalid type: unit value, expected a string"},
        // Object form reads alike; a null optional field is left unread.
        {{{"a", "x"}, {"b", 1}, {"c", nullptr}}, std::nullopt},
        {{{"a", "x"}, {"b", nullptr}}, "invalid type: unit value, expected u64"},
        {kestrova::platform::json::Json(true),
         "invalid type: boolean `true`, expected struct Thing"},
    };
    for (const Row& row : rows) {
        Thing t;
        // Each field reader names null by the dialect it was built with, not the one record() is
        // called on, so both must be `args` for "unit value" to appear.
        const auto fields = t.fields(args);
        EXPECT_EQ(args.record(row.value, "Thing", fields), row.want) << row.value.dump();
    }
    Thing t;
    // A value set beforehand separates "not read" from "read as empty": had null been stored, this
    // text would be gone.
    t.c = "kept";
    const auto fields = t.fields(args);
    ASSERT_EQ(
        args.record(kestrova::platform::json::Json::array({"y", 3, nullptr}), "Thing", fields),
        std::nullopt);
    EXPECT_EQ(t.a, "y");
    EXPECT_EQ(t.b, 3u);
    EXPECT_EQ(t.c, "kept") << "a null optional field is not read";
}

TEST(ReadKit, RecordsReadFromTextStopAtTheDepthLimit) {
    // A field's value may nest as deep as the parser allows, and no deeper.
    auto nested = [](std::size_t levels) {
        // The surrounding object is itself one level, so `levels` brackets give text nested levels
        // + 1 deep.
        return R"({"a":"x","b":1,"c":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    Thing t;
    auto fields = t.fields(kestrova::platform::json::kPlain);
    // Replaces the reader of `c`, which would refuse an array as not being a string. Only the kind
    // is checked, and nothing is stored.
    fields[2].read =
        [](const kestrova::platform::json::Json& v) -> kestrova::platform::json::Outcome {
        if (!v.is_array()) return "not an array";
        return std::nullopt;
    };
    // 255 brackets inside the object make 256 levels, exactly the limit; one more bracket below
    // makes 257, which the parser refuses, so no record is ever read from it.
    auto fits = kestrova::platform::json::parse(nested(kestrova::platform::json::kMaxDepth - 1));
    ASSERT_TRUE(fits.has_value()) << fits.error();
    EXPECT_EQ(kestrova::platform::json::kPlain.record(*fits, "Thing", fields), std::nullopt);
    auto deeper = kestrova::platform::json::parse(nested(kestrova::platform::json::kMaxDepth));
    ASSERT_FALSE(deeper.has_value());
    EXPECT_EQ(deeper.error(), kestrova::platform::json::depth_failure());
}

TEST(ReadKit, CountsAndRealsFromNumbersOrText) {
    struct Row {
        kestrova::platform::json::Json value;
        // Decides which check a row gets: when it holds a value the read must succeed with it,
        // otherwise `failure` is compared.
        std::optional<std::uint32_t> value_read;
        const char* failure;
    };
    // A bad character outranks overflow: "99999999999x" passes the u32 range well before its "x",
    // yet the digit text is reported. The same number 4294967296 gives one text as a string and
    // another as a JSON number.
    const Row rows[] = {
        {kestrova::platform::json::Json(7), 7u, ""},
        {kestrova::platform::json::Json("+42"), 42u, ""},
        {kestrova::platform::json::Json("4294967295"), 4294967295u, ""},
        {kestrova::platform::json::Json(""), std::nullopt,
         "cannot parse integer from empty string"},
        {kestrova::platform::json::Json("+"), std::nullopt, "invalid digit found in string"},
        {kestrova::platform::json::Json("99999999999x"), std::nullopt,
         "invalid digit found in string"},
        {kestrova::platform::json::Json("4294967296"), std::nullopt,
         "number too large to fit in target type"},
        {kestrova::platform::json::Json(4294967296ULL), std::nullopt, "invalid u32"},
        {kestrova::platform::json::Json(-1), std::nullopt, "invalid u32"},
        {kestrova::platform::json::Json(1.0), std::nullopt, "invalid u32"},
        {kestrova::platform::json::Json(nullptr), std::nullopt, "expected number or string"},
        {kestrova::platform::json::Json::array(), std::nullopt, "expected number or string"},
    };
    for (const Row& row : rows) {
        auto r = kestrova::platform::json::count(row.value);
        if (row.value_read) {
            EXPECT_EQ(r.value(), *row.value_read) << row.value.dump();
        } else {
            EXPECT_EQ(failure_of(r), row.failure) << row.value.dump();
        }
    }

    EXPECT_EQ(kestrova::platform::json::real_text("0.5").value(), 0.5f);
    EXPECT_EQ(kestrova::platform::json::real_text("-InFiNiTy").value(),
              -std::numeric_limits<float>::infinity());
    // NaN is unequal even to itself, so a comparison could not check it.
    EXPECT_TRUE(std::isnan(kestrova::platform::json::real_text("nan").value()));
    EXPECT_EQ(kestrova::platform::json::real_text("1e39").value(),
              std::numeric_limits<float>::infinity());
    // The smallest positive float is about 1.4e-45, so 1e-60 rounds to zero instead of failing.
    EXPECT_EQ(kestrova::platform::json::real_text("1e-60").value(), 0.0f);
    EXPECT_EQ(kestrova::platform::json::real_text("").error(),
              "cannot parse float from empty string");
    // Several of these would get through the C library's float parser, which takes hexadecimal,
    // leading spaces and "nan(1)", and stops quietly after the 1 of "1e" or the 1.5 of "1.5f".
    // Here the whole text must be one decimal literal.
    for (const char* bad : {".", "1e", "0x1p3", " 1", "1.5f", "nan(1)"}) {
        EXPECT_EQ(kestrova::platform::json::real_text(bad).error(), "invalid float literal") << bad;
    }
}

}  // namespace
