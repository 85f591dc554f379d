/*
 * Checks tool parameters strictly and returns typed values or an invalid-parameters error. A
 * reader is opened on an object; its accessors then look a key up and either apply their rule for
 * absence (an error, a fallback or an empty optional) or check the value's kind through the shared
 * dialect. The accessors therefore differ mainly in how they treat absent and null.
 */
#include "agent_tools/framework/params.h"

#include <fmt/format.h>

#include "platform/result.h"

namespace kestrova::tools {

namespace {

// Tool parameters name a found null "null".
constexpr const platform::json::Dialect& kParams = platform::json::kPlain;

// Turns a JSON-layer read into a tool result: a value is moved through, and an error text gains
// the "Invalid parameters: " lead-in and the InvalidArgument kind.
template <class T>
ToolResult<T> framed(platform::json::Read<T>&& r) {
    if (!r) return std::unexpected(invalid_parameters(std::move(r.error())));
    return std::move(*r);
}

ToolError missing(std::string_view key) {
    return invalid_parameters(platform::json::missing_field(key));
}

}  // namespace

ToolResult<std::string> read_string(const platform::json::Json& v) {
    return framed(kParams.string(v));
}

ToolResult<uint64_t> read_u64(const platform::json::Json& v) {
    return framed(kParams.u64(v));
}

ToolResult<bool> read_bool(const platform::json::Json& v) {
    return framed(kParams.boolean(v));
}

ToolResult<Reader> Reader::open(const platform::json::Json& value, std::string_view struct_name,
                                bool null_is_empty) {
    if (value.is_null() && null_is_empty) {
        Reader r(&value);
        // The reader still points at the null, so this flag is what makes find report each key as
        // absent; value() returns the null itself.
        r.empty_ = true;
        return r;
    }
    return nested(value, struct_name);
}

ToolResult<Reader> Reader::nested(const platform::json::Json& value, std::string_view struct_name) {
    // An array opened as ReadParams gives "invalid type: sequence, expected struct ReadParams"
    // after the lead-in.
    if (!value.is_object()) {
        return std::unexpected(
            invalid_parameters(kParams.invalid_type(value, fmt::format("struct {}", struct_name))));
    }
    return Reader(&value);
}

const platform::json::Json* Reader::find(std::string_view key) const {
    if (empty_) return nullptr;
    return platform::json::member(*value_, key);
}

ToolResult<std::string> Reader::required_string(std::string_view key) const {
    const platform::json::Json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    return read_string(*v);
}

ToolResult<std::optional<std::string>> Reader::optional_string(std::string_view key) const {
    const platform::json::Json* v = find(key);
    if (!v) return std::optional<std::string>{};
    // The string read is handed over as a member pointer and applied to a value that is not null,
    // so a number here is still an error.
    return framed(kParams.nullable(*v, &platform::json::Dialect::string));
}

ToolResult<std::string> Reader::string_or(std::string_view key, std::string_view fallback) const {
    const platform::json::Json* v = find(key);
    // Only a missing key takes the fallback; a present null goes on to read_string and fails
    // there.
    if (!v) return std::string(fallback);
    return read_string(*v);
}

ToolResult<uint64_t> Reader::required_u64(std::string_view key) const {
    const platform::json::Json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    return read_u64(*v);
}

ToolResult<uint64_t> Reader::u64_or(std::string_view key, uint64_t fallback) const {
    const platform::json::Json* v = find(key);
    if (!v) return fallback;
    return read_u64(*v);
}

ToolResult<std::optional<uint64_t>> Reader::optional_u64(std::string_view key) const {
    const platform::json::Json* v = find(key);
    if (!v) return std::optional<uint64_t>{};
    return framed(kParams.nullable(*v, &platform::json::Dialect::u64));
}

ToolResult<bool> Reader::bool_or(std::string_view key, bool fallback) const {
    const platform::json::Json* v = find(key);
    if (!v) return fallback;
    return read_bool(*v);
}

ToolResult<const platform::json::Json*> Reader::required_array(std::string_view key) const {
    const platform::json::Json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    if (!v->is_array()) {
        return std::unexpected(invalid_parameters(kParams.invalid_type(*v, "a sequence")));
    }
    // Points into the JSON the reader borrows. The elements are unchecked; nested or the free read
    // functions can take them one by one.
    return v;
}

ToolResult<std::vector<std::string>> Reader::required_string_list(std::string_view key) const {
    const platform::json::Json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    return framed(kParams.string_list(*v));
}

}  // namespace kestrova::tools
