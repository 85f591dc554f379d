#include "tasks/tools/common.h"

#include <fmt/format.h>

#include "platform/text/text.h"

namespace kestrova_agent_tools::libraries::tasks {

std::optional<std::string> trimmed_text(const Json& params, std::string_view key) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return std::string(kestrova_platform::text::trim_unicode(it->get_ref<const std::string&>()));
}

std::optional<std::string> given_text(const Json& params, std::string_view key) {
    auto t = trimmed_text(params, key);
    if (!t || t->empty()) return std::nullopt;
    return t;
}

ToolResult<std::string> required_text(const Json& params, std::string_view key) {
    auto t = given_text(params, key);
    if (!t)
        return std::unexpected(ToolError::InvalidArgument(fmt::format("\"{}\" is required", key)));
    return *t;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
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
