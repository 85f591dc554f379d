/*
 * Small helpers for building tool parameter entries, reading a required text argument as a value
 * or an error, and raising ASCII letters regardless of locale.
 */
#include "tasks/tools/common.h"

#include <fmt/format.h>

namespace kestrova::tasks {

tools::ToolResult<std::string> required_text(const Json& params, std::string_view key) {
    auto t = tools::filled_text_param(params, key);
    if (!t)
        return std::unexpected(
            tools::ToolError::InvalidArgument(fmt::format("\"{}\" is required", key)));
    return *t;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // The explicit a to z range leaves UTF-8 bytes above 127 untouched, so "é" keeps its bytes
        // while "post" becomes "POST".
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

tools::ToolParameter parameter(std::string name, std::string description, std::string type,
                               bool required, std::optional<Json> default_value) {
    tools::ToolParameter p;
    p.name = std::move(name);
    p.description = std::move(description);
    p.param_type = std::move(type);
    p.required = required;
    p.default_value = std::move(default_value);
    return p;
}

}  // namespace kestrova::tasks
