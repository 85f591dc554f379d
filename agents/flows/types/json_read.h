// Building blocks of the flow document reader.
//
// Flow documents come from the UI and from files on disk, so the reader reports the first
// problem it meets with a fixed text ("missing field `id`", "invalid type: unit value, expected
// a string", ...). Records are read from an already parsed JSON value whose objects keep their
// keys sorted; a record's keys are therefore visited in ascending byte order, which decides
// which of several faults is reported.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova_agents::flows::types::json_read {

using Json = nlohmann::json;

// The reader's failure: one of the fixed texts, nothing else.
using Failure = std::string;
// Empty when the value was read, otherwise the failure text.
using Outcome = std::optional<Failure>;

// How a found value is named in "invalid type: {}, expected {}": "unit value", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"a\\n\"", "sequence" or "map".
std::string describe_found(const Json& value);

// "invalid type: {found}, expected {expected}".
Failure invalid_type(const Json& found, std::string_view expected);

// One field of a record: its key, an optional alias, whether the record needs it, and how to
// read its value (the reader stores the value itself and gives a failure text or nothing).
struct Field {
    std::string_view key;
    std::string_view alias;  // empty when the field has none
    bool required = false;
    std::function<Outcome(const Json&)> read;
};

// Reads a record from `value`: refuses a non-object with "invalid type: {}, expected {record}";
// visits the object's keys in ascending order, skipping unknown ones; fails on a field met twice
// ("duplicate field `{key}`") or on its value's first failure; then reports the first required
// field not met in table order ("missing field `{key}`").
Outcome read_record(const Json& value, std::string_view record, std::span<const Field> fields);

// "invalid value: map, expected map with a single key".
Failure invalid_single_key_map();

// Field readers for the plain kinds. `opt_` readers take a JSON null as "not set".
Outcome read_text(const Json& value, std::string& out);
Outcome read_opt_text(const Json& value, std::optional<std::string>& out);
Outcome read_bool(const Json& value, bool& out);
Outcome read_f64(const Json& value, double& out);
Outcome read_opt_f64(const Json& value, std::optional<double>& out);
Outcome read_text_list(const Json& value, std::vector<std::string>& out);

// Number-or-string readers with the standard integer and float parse texts.
// A count is an unsigned 32-bit integer written as a JSON integer or as a string of an optional
// "+" and ASCII digits; a real is a 32-bit float written as any JSON number or as a decimal float
// literal string (inf, infinity and nan in any letter case included).
[[nodiscard]] std::expected<std::uint32_t, Failure> parse_count(
    const Json& value);  // null is refused
[[nodiscard]] std::expected<std::uint32_t, Failure> parse_count_text(std::string_view text);
[[nodiscard]] std::expected<float, Failure> parse_real_text(std::string_view text);
// A JSON number's 64-bit value rounded to the nearest 32-bit float (infinite past the range).
float to_f32(double value);

}  // namespace kestrova_agents::flows::types::json_read
