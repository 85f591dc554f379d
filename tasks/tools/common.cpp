#include "tasks/tools/common.h"

#include <fmt/format.h>

namespace kestrova_agent_tools::libraries::tasks {

ToolResult<std::string> required_text(const Json& params, std::string_view key) {
    auto t = filled_text_param(params, key);
    if (!t)
        return std::unexpected(ToolError::InvalidArgument(fmt::format("\"{}\" is required", key)));
    return *t;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

ToolParameter parameter(std::string name, std::string description, std::string type, bool required,
                        std::optional<Json> default_value) {
    ToolParameter p;
    p.name = std::move(name);
    p.description = std::move(description);
    p.param_type = std::move(type);
    p.required = required;
    p.default_value = std::move(default_value);
    return p;
}

}  // namespace kestrova_agent_tools::libraries::tasks
