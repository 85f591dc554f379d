/*
 * Reads JSON date strings into DateTime and passes the parser's failure text on unchanged; an
 * empty outcome means success.
 */
#include "tasks/json_read.h"

namespace kestrova::tasks {

platform::json::Outcome read_date(const platform::json::Json& v, DateTime& out) {
    if (!v.is_string()) return invalid_type(v, "an RFC 3339 formatted date and time string");
    auto parsed = DateTime::parse(v.get_ref<const std::string&>());
    if (!parsed) return parsed.error();
    out = *parsed;
    return std::nullopt;
}

platform::json::Outcome read_opt_date(const platform::json::Json& v, std::optional<DateTime>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    // Read into a local first, so a failed read leaves `out` as it was.
    DateTime d;
    if (auto e = read_date(v, d)) return e;
    out = d;
    return std::nullopt;
}

}  // namespace kestrova::tasks
