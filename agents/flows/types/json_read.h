// Building blocks of the flow document reader: the JSON reading kit in the flow documents'
// dialect, where a found null is a "unit value".
//
// Flow documents come from the UI and from files on disk, so the reader reports the first
// problem it meets with a fixed text ("missing field `id`", "invalid type: unit value, expected
// a string", ...). Records are read from an already parsed JSON value whose objects keep their
// keys sorted; a record's keys are therefore visited in ascending byte order, which decides
// which of several faults is reported.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_read.h"

namespace kestrova::agents {

using Json = platform::json::Json;

inline constexpr const platform::json::Dialect& kFlow = platform::json::kUnit;

// "invalid type: {found}, expected {expected}".
inline platform::json::Failure invalid_type(const platform::json::Json& found,
                                            std::string_view expected) {
    return kFlow.invalid_type(found, expected);
}

// Reads a record in object form only (see read::Dialect::record).
inline platform::json::Outcome read_record(const platform::json::Json& value,
                                           std::string_view record,
                                           std::span<const platform::json::Field> fields) {
    return kFlow.record(value, record, fields);
}

// "invalid value: map, expected map with a single key".
inline platform::json::Failure invalid_single_key_map() {
    return "invalid value: map, expected map with a single key";
}

// Field readers for the plain kinds. `opt_` readers take a JSON null as "not set".
inline platform::json::Outcome read_text(const platform::json::Json& v, std::string& out) {
    return platform::json::store(kFlow.string(v), out);
}
inline platform::json::Outcome read_opt_text(const platform::json::Json& v,
                                             std::optional<std::string>& out) {
    return platform::json::store(kFlow.nullable(v, &platform::json::Dialect::string), out);
}
inline platform::json::Outcome read_bool(const platform::json::Json& v, bool& out) {
    return platform::json::store(kFlow.boolean(v), out);
}
inline platform::json::Outcome read_f64(const platform::json::Json& v, double& out) {
    return platform::json::store(kFlow.f64(v), out);
}
inline platform::json::Outcome read_opt_f64(const platform::json::Json& v,
                                            std::optional<double>& out) {
    return platform::json::store(kFlow.nullable(v, &platform::json::Dialect::f64), out);
}
inline platform::json::Outcome read_text_list(const platform::json::Json& v,
                                              std::vector<std::string>& out) {
    return platform::json::store(kFlow.string_list(v), out);
}

}  // namespace kestrova::agents
