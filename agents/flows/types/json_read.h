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

namespace kestrova_agents::flows::types::json_read {

namespace read = kestrova_platform::json::read;
using Json = kestrova_platform::json::Json;
using read::Failure;
using read::Field;
using read::Outcome;

inline constexpr const read::Dialect& kFlow = read::kUnit;

// "invalid type: {found}, expected {expected}".
inline Failure invalid_type(const Json& found, std::string_view expected) {
    return kFlow.invalid_type(found, expected);
}

// Reads a record in object form only (see read::Dialect::record).
inline Outcome read_record(const Json& value, std::string_view record,
                           std::span<const Field> fields) {
    return kFlow.record(value, record, fields);
}

// "invalid value: map, expected map with a single key".
inline Failure invalid_single_key_map() {
    return "invalid value: map, expected map with a single key";
}

// Field readers for the plain kinds. `opt_` readers take a JSON null as "not set".
inline Outcome read_text(const Json& v, std::string& out) {
    return read::store(kFlow.string(v), out);
}
inline Outcome read_opt_text(const Json& v, std::optional<std::string>& out) {
    return read::store(kFlow.nullable(v, &read::Dialect::string), out);
}
inline Outcome read_bool(const Json& v, bool& out) {
    return read::store(kFlow.boolean(v), out);
}
inline Outcome read_f64(const Json& v, double& out) {
    return read::store(kFlow.f64(v), out);
}
inline Outcome read_opt_f64(const Json& v, std::optional<double>& out) {
    return read::store(kFlow.nullable(v, &read::Dialect::f64), out);
}
inline Outcome read_text_list(const Json& v, std::vector<std::string>& out) {
    return read::store(kFlow.string_list(v), out);
}

}  // namespace kestrova_agents::flows::types::json_read
