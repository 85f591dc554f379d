#pragma once

// The reading rules shared by every task record: the JSON reading kit in its plain dialect (a
// found null is "null"), plus the task records' own dates. Records are read from parsed JSON
// values whose objects keep their keys sorted, so a record's keys are visited in ascending byte
// order and the first bad value met is the one reported ("missing field `id`", "invalid type:
// null, expected a string", ...).

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_read.h"
#include "tasks/datetime.h"

namespace kestrova_tasks::json_read {

namespace read = kestrova_platform::json::read;
using Json = kestrova_platform::json::Json;
using datetime::DateTime;
using read::missing_field;
using read::Outcome;
using read::unknown_variant;

inline constexpr const read::Dialect& kTasks = read::kPlain;

inline std::string invalid_type(const Json& found, std::string_view expected) {
    return kTasks.invalid_type(found, expected);
}

// Field readers. The `opt_` forms take null as absent.
inline Outcome read_text(const Json& v, std::string& out) {
    return read::store(kTasks.string(v), out);
}
inline Outcome read_opt_text(const Json& v, std::optional<std::string>& out) {
    return read::store(kTasks.nullable(v, &read::Dialect::string), out);
}
inline Outcome read_bool(const Json& v, bool& out) {
    return read::store(kTasks.boolean(v), out);
}
inline Outcome read_u32(const Json& v, std::uint32_t& out) {
    return read::store(kTasks.u32(v), out);
}
inline Outcome read_u64(const Json& v, std::uint64_t& out) {
    return read::store(kTasks.u64(v), out);
}
inline Outcome read_opt_u64(const Json& v, std::optional<std::uint64_t>& out) {
    return read::store(kTasks.nullable(v, &read::Dialect::u64), out);
}
Outcome read_date(const Json& v, DateTime& out);
Outcome read_opt_date(const Json& v, std::optional<DateTime>& out);

// An enumeration word: a JSON string equal to one of `words` (its index goes to `out`);
// another JSON type fails expecting "string or map".
inline Outcome read_word(const Json& v, std::initializer_list<std::string_view> words,
                         std::size_t& out) {
    return read::store(kTasks.word(v, words, "string or map"), out);
}

}  // namespace kestrova_tasks::json_read
