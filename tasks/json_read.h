#pragma once

// The reading rules shared by every task record. Records are read from parsed JSON values whose
// objects keep their keys sorted, so a record's keys are visited in ascending byte order and the
// first bad value met is the one reported, in the fixed texts of the JSON reader
// ("missing field `id`", "invalid type: null, expected a string", ...).

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tasks/datetime.h"

namespace kestrova_tasks::json_read {

using Json = nlohmann::json;
using datetime::DateTime;

// Empty when the value was read, otherwise the failure text.
using Outcome = std::optional<std::string>;

// How a found value is named: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"a\"", "sequence" or "map".
std::string describe_found(const Json& value);
std::string invalid_type(const Json& found, std::string_view expected);
std::string missing_field(std::string_view key);
// "unknown variant `{}`, expected {}": two words joined by " or ", more after "one of ".
std::string unknown_variant(std::string_view word, std::initializer_list<std::string_view> words);

// Walks an object's keys in ascending order, handing each to `visit` (which reads the keys it
// knows and ignores the rest); stops at the first failure. A value that is not an object fails
// with "invalid type: {}, expected {not_object}".
Outcome walk(const Json& value, std::string_view not_object,
             const std::function<Outcome(const std::string&, const Json&)>& visit);

// Field readers. The `opt_` forms take null as absent.
Outcome read_text(const Json& v, std::string& out);
Outcome read_opt_text(const Json& v, std::optional<std::string>& out);
Outcome read_bool(const Json& v, bool& out);
Outcome read_u32(const Json& v, std::uint32_t& out);
Outcome read_u64(const Json& v, std::uint64_t& out);
Outcome read_opt_u64(const Json& v, std::optional<std::uint64_t>& out);
Outcome read_date(const Json& v, DateTime& out);
Outcome read_opt_date(const Json& v, std::optional<DateTime>& out);

// An enumeration word: a JSON string equal to one of `words` (its index goes to `out`);
// another JSON type fails expecting "string or map".
Outcome read_word(const Json& v, std::initializer_list<std::string_view> words, std::size_t& out);

}  // namespace kestrova_tasks::json_read
