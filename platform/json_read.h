#pragma once

// The one kit for reading records out of JSON that came from outside (flow documents, the page's
// command arguments, tool parameters, task records, the model catalogue). Every reader reports
// the first fault it meets with the same fixed texts: "missing field `id`", "duplicate field
// `id`", "invalid type: string \"x\", expected u64", "invalid value: integer `-1`, expected u32",
// "unknown variant `w`, expected `a` or `b`". The readers differ only where their callers' texts
// really do, and those differences live in a Dialect: how null is named, whether a record may
// also come as an array of its fields, and whether null leaves an optional field unread.
//
// Values are read from parsed JSON (whose depth json::parse already bounds by kMaxDepth); objects
// keep their keys sorted, so a record's keys are visited in ascending byte order, which decides
// which of several faults is reported.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace kestrova::platform::json {

// A reader's failure: one of the fixed texts.
using Failure = std::string;
// Empty when the value was read, otherwise the failure text.
using Outcome = std::optional<Failure>;
template <class T>
using Read = std::expected<T, Failure>;

// "missing field `{key}`".
Failure missing_field(std::string_view key);
// "duplicate field `{key}`".
Failure duplicate_field(std::string_view key);
// "unknown variant `{word}`, expected {list}": two words as "`a` or `b`", more as
// "one of `a`, `b`, `c`".
Failure unknown_variant(std::string_view word, std::span<const std::string_view> words);
Failure unknown_variant(std::string_view word, std::initializer_list<std::string_view> words);

// The member `key` of `object`; nullptr when it is absent or `object` is not an object.
const Json* member(const Json& object, std::string_view key);

// The value of a whole number of at least 0 (parsed text holds it unsigned; a value built in code
// may hold it signed); nothing for any other value.
std::optional<std::uint64_t> whole_number(const Json& value);

// A JSON number's 64-bit value rounded to the nearest 32-bit float: infinite past the float
// range, never an out-of-range conversion.
float to_f32(double value);

// One field of a record: its key, an optional second name, whether the record needs it, and how
// to read its value (the reader stores the value itself and gives a failure or nothing).
struct Field {
    std::string_view key;
    std::string_view alias;  // empty when the field has none
    bool required = false;
    std::function<Outcome(const Json&)> read;
};

// Stores a read value in `out`, giving the failure or nothing: the shape Field::read wants.
template <class T, class U>
Outcome store(Read<T>&& read, U& out) {
    if (!read) return std::move(read.error());
    out = std::move(*read);
    return std::nullopt;
}

// The settings in which readers' texts differ, and the readers that use them.
struct Dialect {
    // How a found null is named in "invalid type: {found}, ...".
    std::string_view null_name = "null";
    // A record may also be given as an array of its fields in table order.
    bool array_records = false;
    // A null given for a field that is not required leaves it unread, as if absent.
    bool null_skips_optional = false;

    // The found value as the texts name it: "boolean `true`", "integer `5`", "floating point
    // `1.5`", "string \"a\"", "sequence", "map", or null_name.
    std::string describe(const Json& found) const;
    // "invalid type: {found}, expected {expected}".
    Failure invalid_type(const Json& found, std::string_view expected) const;
    // "invalid value: {found}, expected {expected}".
    Failure invalid_value(const Json& found, std::string_view expected) const;

    // Reads a record. An object: its keys are visited in ascending order, unknown ones skipped;
    // a field met twice (by key or alias) fails "duplicate field `{key}`", a field's value fails
    // with its reader's text; then the first required field not met, in table order, fails
    // "missing field `{key}`". An array (when array_records): its elements are the fields in
    // table order, "invalid length {n}, expected struct {name} with {count} elements" when short,
    // "invalid length {n}, expected fewer elements in array" when long. Anything else fails
    // "invalid type: {found}, expected struct {name}".
    Outcome record(const Json& value, std::string_view name, std::span<const Field> fields) const;

    // Typed readers; the expected words are the ones in the texts ("a string", "u64", ...).
    Read<std::string> string(const Json& value) const;
    Read<bool> boolean(const Json& value) const;
    // Whole numbers in range; a whole number out of range (or negative) fails "invalid value",
    // anything else "invalid type".
    Read<std::uint32_t> u32(const Json& value) const;
    Read<std::uint64_t> u64(const Json& value) const;
    // Any JSON number.
    Read<double> f64(const Json& value) const;
    Read<float> f32(const Json& value) const;
    // An array of strings.
    Read<std::vector<std::string>> string_list(const Json& value) const;
    // A string equal to one of `words` (its index); another JSON type fails expecting
    // `not_a_string`, another string fails with unknown_variant.
    Read<std::size_t> word(const Json& value, std::span<const std::string_view> words,
                           std::string_view not_a_string) const;
    Read<std::size_t> word(const Json& value, std::initializer_list<std::string_view> words,
                           std::string_view not_a_string) const;

    // As `read`, but null reads as nothing.
    template <class T>
    Read<std::optional<T>> nullable(const Json& value,
                                    Read<T> (Dialect::*read)(const Json&) const) const {
        if (value.is_null()) return std::optional<T>{};
        auto r = (this->*read)(value);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::optional<T>(std::move(*r));
    }
};

// Null named "null": tool parameters, task records, the model catalogue.
inline constexpr Dialect kPlain{};
// Null named "unit value": flow documents.
inline constexpr Dialect kUnit{.null_name = "unit value"};

// Counts and reals that may be written as a JSON number or as a string, with the standard
// integer and float parse texts ("cannot parse integer from empty string", "invalid digit found
// in string", "number too large to fit in target type", "cannot parse float from empty string",
// "invalid float literal").
// A count is an unsigned 32-bit integer: a JSON integer ("invalid u32" outside the range or for a
// fractional number), or a string of an optional "+" and ASCII digits; other JSON types fail
// "expected number or string".
[[nodiscard]] Read<std::uint32_t> count(const Json& value);
[[nodiscard]] Read<std::uint32_t> count_text(std::string_view text);
// A real is a 32-bit float written as a decimal float literal (inf, infinity and nan in any letter
// case included), too large a magnitude infinite, too small zero.
[[nodiscard]] Read<float> real_text(std::string_view text);

}  // namespace kestrova::platform::json
