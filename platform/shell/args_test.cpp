/*
 * Checks argument reading from the single value up to the whole invocation: how a JSON value is
 * named in a mismatch text, what the typed readers accept or refuse, how a record is read from an
 * object or an array, and how Reader frames a detail with key and command. Error texts are
 * compared whole, so a change of wording fails here. Each Invocation is filled by hand, so no page
 * is involved.
 */
#include "platform/shell/args.h"

#include <gtest/gtest.h>

namespace kestrova::platform::shell {
namespace {

using nlohmann::json;

TEST(Args, MismatchDescriptions) {
    EXPECT_EQ(unexpected(json(nullptr)), "unit value");
    EXPECT_EQ(unexpected(json(true)), "boolean `true`");
    EXPECT_EQ(unexpected(json(-1)), "integer `-1`");
    // The largest uint64_t has to stay unsigned on its way into the text; as a signed value it
    // would read -1.
    EXPECT_EQ(unexpected(json(18446744073709551615ULL)), "integer `18446744073709551615`");
    EXPECT_EQ(unexpected(json(1.5)), "floating point `1.5`");
    // Quote, backslash and newline have short escapes; the ESC byte has none and is written as its
    // hex code in braces.
    EXPECT_EQ(unexpected(json("a\"b\\\n\x1b")), "string \"a\\\"b\\\\\\n\\u{1b}\"");
    EXPECT_EQ(unexpected(json::array()), "sequence");
    EXPECT_EQ(unexpected(json::object()), "map");
}

TEST(Args, UnsignedReaders) {
    EXPECT_EQ(read_u64(json(5)).value(), 5u);
    // A negative integer is the right kind of value but out of range, so the text says "invalid
    // value" rather than "invalid type".
    EXPECT_EQ(read_u64(json(-1)).error(), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(read_u64(json(1.5)).error(), "invalid type: floating point `1.5`, expected u64");
    // A floating-point value is refused by its JSON type, even when it has no fractional part.
    EXPECT_EQ(read_u64(json(2.0)).error(), "invalid type: floating point `2.0`, expected u64");
    EXPECT_EQ(read_u64(json("7")).error(), "invalid type: string \"7\", expected u64");
    EXPECT_EQ(read_u32(json(4294967295ULL)).value(), 4294967295u);
    // 4294967296 is 2^32, one more than a uint32_t can hold.
    EXPECT_EQ(read_u32(json(4294967296ULL)).error(),
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(read_bool(json(1)).error(), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(read_string(json(nullptr)).error(), "invalid type: unit value, expected a string");
    // The complaint is about the string under "b", not about the integer under "a", although a
    // double is wanted.
    EXPECT_EQ(read_number_map(json{{"a", 1}, {"b", "x"}}).error(),
              "invalid type: string \"x\", expected f64");
    EXPECT_EQ(read_number_map(json::array()).error(), "invalid type: sequence, expected a map");
}

TEST(Args, RecordsAsObjectsOrArrays) {
    std::string a;
    uint64_t b = 0;
    std::optional<std::string> c;
    // The readers write into a, b and c, which keep their values from one read_record call to the
    // next.
    const std::vector<Field> fields = {
        {"a", false,
         [&](const json& v) -> std::optional<Detail> {
             auto r = read_string(v);
             if (!r) return r.error();
             a = *r;
             return std::nullopt;
         }},
        {"b", false,
         [&](const json& v) -> std::optional<Detail> {
             auto r = read_u64(v);
             if (!r) return r.error();
             b = *r;
             return std::nullopt;
         }},
        {"c", true,
         [&](const json& v) -> std::optional<Detail> {
             auto r = read_string(v);
             if (!r) return r.error();
             c = *r;
             return std::nullopt;
         }},
    };
    // "c" may be absent because it is optional, and the unknown "zzz" causes no error.
    EXPECT_EQ(read_record(json{{"a", "x"}, {"b", 2}, {"zzz", 1}}, "Thing", fields), std::nullopt);
    EXPECT_EQ(a, "x");
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(read_record(json{{"b", 2}}, "Thing", fields), "missing field `a`");
    // Present keys are read before missing ones are reported.
    EXPECT_EQ(read_record(json{{"b", "no"}}, "Thing", fields),
              "invalid type: string \"no\", expected u64");
    // The reader of "c" uses read_string, which refuses null, so success here means that a null
    // optional field does not reach its reader.
    EXPECT_EQ(read_record(json{{"a", "x"}, {"b", 1}, {"c", nullptr}}, "Thing", fields),
              std::nullopt);
    // Values go to the fields by position: "y" to a, 3 to b, null to the optional c.
    EXPECT_EQ(read_record(json::array({"y", 3, nullptr}), "Thing", fields), std::nullopt);
    EXPECT_EQ(a, "y");
    // The expected length counts all declared fields, the optional one included.
    EXPECT_EQ(read_record(json::array({"y"}), "Thing", fields),
              "invalid length 1, expected struct Thing with 3 elements");
    EXPECT_EQ(read_record(json::array({"y", 1, "z", 4}), "Thing", fields),
              "invalid length 4, expected fewer elements in array");
    EXPECT_EQ(read_record(json("s"), "Thing", fields),
              "invalid type: string \"s\", expected struct Thing");
}

TEST(Args, ReaderFrames) {
    Invocation inv;
    inv.command = "composer_get_flow";
    inv.body.json = json::object();
    // Reader keeps a reference to inv, so the later changes to inv.body are seen through the same
    // r, and inv must outlive it.
    Reader r(inv);
    EXPECT_EQ(r.required("id", &read_string).error(),
              "invalid args `id` for command `composer_get_flow`: command composer_get_flow "
              "missing required key id");
    // value() throws if the lookup failed, so this line checks both that the call succeeded and
    // that it found nothing.
    EXPECT_FALSE(r.optional("projectRoot", &read_string).value().has_value());
    inv.body.json = json{{"id", 3}, {"projectRoot", nullptr}};
    EXPECT_EQ(r.required("id", &read_string).error(),
              "invalid args `id` for command `composer_get_flow`: invalid type: integer `3`, "
              "expected a string");
    EXPECT_FALSE(r.optional("projectRoot", &read_string).value().has_value());
    // With a raw body the lookup itself fails, so even an optional argument is an error instead of
    // "not given".
    inv.body.raw = true;
    EXPECT_EQ(r.required("id", &read_string).error(),
              "invalid args `id` for command `composer_get_flow`: command composer_get_flow "
              "expected a value for key id "
              "but the IPC call used a bytes payload");
    EXPECT_FALSE(r.optional("projectRoot", &read_string).has_value());
    // A body that is not an object has no keys.
    inv.body.raw = false;
    inv.body.json = json::array({1});
    EXPECT_EQ(r.required("id", &read_string).error(),
              "invalid args `id` for command `composer_get_flow`: command composer_get_flow "
              "missing required key id");
}

}  // namespace
}  // namespace kestrova::platform::shell
