/*
 * Reads single parameters by key and yields nothing when the key is absent or the value does not
 * fit. The string and boolean readers check the JSON kind before extracting, because nlohmann's
 * typed getters throw on a mismatch.
 */
#include "agent_tools/framework/loose_params.h"

#include "platform/json_read.h"
#include "platform/text.h"

namespace kestrova::tools {

std::optional<std::string> string_param(const Json& params, std::string_view key) {
    const Json* v = platform::json::member(params, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::string> filled_text_param(const Json& params, std::string_view key) {
    const Json* v = platform::json::member(params, key);
    if (!v || !v->is_string()) return std::nullopt;
    std::string_view t = platform::text::trim_unicode(v->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    // The trimmed view points into the caller's JSON, so the result is copied out: " a b " yields
    // "a b".
    return std::string(t);
}

std::optional<bool> bool_param(const Json& params, std::string_view key) {
    const Json* v = platform::json::member(params, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<uint64_t> count_param(const Json& params, std::string_view key) {
    const Json* v = platform::json::member(params, key);
    if (!v) return std::nullopt;
    return platform::json::whole_number(*v);
}

}  // namespace kestrova::tools
