#include "agent_tools/framework/loose_params.h"

#include "platform/json/read.h"

namespace kestrova_agent_tools::core::loose_params {

namespace read = kestrova_platform::json::read;

std::optional<std::string> string_param(const Json& params, std::string_view key) {
    const Json* v = read::member(params, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> bool_param(const Json& params, std::string_view key) {
    const Json* v = read::member(params, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<uint64_t> count_param(const Json& params, std::string_view key) {
    const Json* v = read::member(params, key);
    if (!v) return std::nullopt;
    return read::whole_number(*v);
}

}  // namespace kestrova_agent_tools::core::loose_params
