#include "agent_tools/framework/params.h"

#include <fmt/format.h>

#include "platform/json/json.h"
#include "platform/result/result.h"

namespace kestrova_agent_tools::core::params {

using error::invalid_parameters;
using error::ToolError;

namespace {

ToolError type_error(const Json& found, std::string_view expected) {
    return invalid_parameters(
        fmt::format("invalid type: {}, expected {}", describe_found(found), expected));
}

ToolError missing(std::string_view key) {
    return invalid_parameters(fmt::format("missing field `{}`", key));
}

}  // namespace

std::string describe_found(const Json& v) {
    return kestrova_platform::json::describe_found(v);
}

ToolResult<std::string> read_string(const Json& v) {
    if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
    return v.get<std::string>();
}

ToolResult<uint64_t> read_u64(const Json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if (i < 0) {
            return std::unexpected(
                invalid_parameters(fmt::format("invalid value: integer `{}`, expected u64", i)));
        }
        return static_cast<uint64_t>(i);
    }
    return std::unexpected(type_error(v, "u64"));
}

ToolResult<bool> read_bool(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(type_error(v, "a boolean"));
    return v.get<bool>();
}

ToolResult<Reader> Reader::open(const Json& value, std::string_view struct_name,
                                bool null_is_empty) {
    if (value.is_null() && null_is_empty) {
        Reader r(&value);
        r.empty_ = true;
        return r;
    }
    return nested(value, struct_name);
}

ToolResult<Reader> Reader::nested(const Json& value, std::string_view struct_name) {
    if (!value.is_object()) {
        return std::unexpected(type_error(value, fmt::format("struct {}", struct_name)));
    }
    return Reader(&value);
}

const Json* Reader::find(std::string_view key) const {
    if (empty_) return nullptr;
    auto it = value_->find(key);
    if (it == value_->end()) return nullptr;
    return &*it;
}

ToolResult<std::string> Reader::required_string(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    return read_string(*v);
}

ToolResult<std::optional<std::string>> Reader::optional_string(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    auto s = read_string(*v);
    KESTROVA_FORWARD_ERROR(s);
    return std::optional<std::string>(std::move(*s));
}

ToolResult<std::string> Reader::string_or(std::string_view key, std::string_view fallback) const {
    const Json* v = find(key);
    if (!v) return std::string(fallback);
    return read_string(*v);
}

ToolResult<uint64_t> Reader::required_u64(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    return read_u64(*v);
}

ToolResult<uint64_t> Reader::u64_or(std::string_view key, uint64_t fallback) const {
    const Json* v = find(key);
    if (!v) return fallback;
    return read_u64(*v);
}

ToolResult<std::optional<uint64_t>> Reader::optional_u64(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<uint64_t>{};
    auto n = read_u64(*v);
    KESTROVA_FORWARD_ERROR(n);
    return std::optional<uint64_t>(*n);
}

ToolResult<bool> Reader::bool_or(std::string_view key, bool fallback) const {
    const Json* v = find(key);
    if (!v) return fallback;
    return read_bool(*v);
}

ToolResult<const Json*> Reader::required_array(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    if (!v->is_array()) return std::unexpected(type_error(*v, "a sequence"));
    return v;
}

ToolResult<std::vector<std::string>> Reader::required_string_list(std::string_view key) const {
    auto arr = required_array(key);
    KESTROVA_FORWARD_ERROR(arr);
    std::vector<std::string> out;
    out.reserve((*arr)->size());
    for (const Json& e : **arr) {
        auto s = read_string(e);
        KESTROVA_FORWARD_ERROR(s);
        out.push_back(std::move(*s));
    }
    return out;
}

}  // namespace kestrova_agent_tools::core::params
