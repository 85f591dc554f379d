#include "agent_tools/core/loose_params.h"

namespace kestrova_agent_tools::core::loose_params {

namespace {

const Json* member(const Json& params, std::string_view key) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> string_param(const Json& params, std::string_view key) {
    const Json* v = member(params, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> bool_param(const Json& params, std::string_view key) {
    const Json* v = member(params, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<uint64_t> count_param(const Json& params, std::string_view key) {
    const Json* v = member(params, key);
    if (!v) return std::nullopt;
    // A number read from text is unsigned when it has no sign and no fraction;
    // values built in code may be signed integers that are still >= 0.
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer()) {
        const int64_t n = v->get<int64_t>();
        if (n >= 0) return static_cast<uint64_t>(n);
    }
    return std::nullopt;
}

}  // namespace kestrova_agent_tools::core::loose_params
