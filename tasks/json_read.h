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

namespace kestrova::tasks {

using Json = platform::json::Json;

inline constexpr const platform::json::Dialect& kTasks = platform::json::kPlain;

inline std::string invalid_type(const platform::json::Json& found, std::string_view expected) {
    return kTasks.invalid_type(found, expected);
}

// Field readers. The `opt_` forms take null as absent.
inline platform::json::Outcome read_text(const platform::json::Json& v, std::string& out) {
    return platform::json::store(kTasks.string(v), out);
}
inline platform::json::Outcome read_opt_text(const platform::json::Json& v,
                                             std::optional<std::string>& out) {
    return platform::json::store(kTasks.nullable(v, &platform::json::Dialect::string), out);
}
inline platform::json::Outcome read_bool(const platform::json::Json& v, bool& out) {
    return platform::json::store(kTasks.boolean(v), out);
}
inline platform::json::Outcome read_u32(const platform::json::Json& v, std::uint32_t& out) {
    return platform::json::store(kTasks.u32(v), out);
}
inline platform::json::Outcome read_u64(const platform::json::Json& v, std::uint64_t& out) {
    return platform::json::store(kTasks.u64(v), out);
}
inline platform::json::Outcome read_opt_u64(const platform::json::Json& v,
                                            std::optional<std::uint64_t>& out) {
    return platform::json::store(kTasks.nullable(v, &platform::json::Dialect::u64), out);
}
platform::json::Outcome read_date(const platform::json::Json& v, DateTime& out);
platform::json::Outcome read_opt_date(const platform::json::Json& v, std::optional<DateTime>& out);

// An enumeration word: a JSON string equal to one of `words` (its index goes to `out`);
// another JSON type fails expecting "string or map".
inline platform::json::Outcome read_word(const platform::json::Json& v,
                                         std::initializer_list<std::string_view> words,
                                         std::size_t& out) {
    return platform::json::store(kTasks.word(v, words, "string or map"), out);
}

}  // namespace kestrova::tasks
