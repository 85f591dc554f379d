#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tools/framework/error.h"
#include "platform/json_read.h"

// Reads a tool's JSON parameters into typed values by exact key. Unknown keys
// are ignored; the first failure ends the read with a reader message such as
// "missing field `path`" or "invalid type: string \"x\", expected u64", which
// the tools wrap as "Invalid parameters: {}".
// The folder is named for what it holds; the namespace keeps its settled name.
namespace kestrova::tools {

using Json = platform::json::Json;

// Borrows the JSON value: it must outlive the reader.
class Reader {
  public:
    // The parameters must be an object; with null_is_empty a JSON null counts
    // as an empty object.
    [[nodiscard]] static ToolResult<Reader> open(const platform::json::Json& value,
                                                 std::string_view struct_name,
                                                 bool null_is_empty = false);

    // A value that must be an object (an element of a list, for example).
    [[nodiscard]] static ToolResult<Reader> nested(const platform::json::Json& value,
                                                   std::string_view struct_name);

    // nullptr when the key is absent.
    const platform::json::Json* find(std::string_view key) const;

    [[nodiscard]] ToolResult<std::string> required_string(std::string_view key) const;
    // Absent or null gives nothing.
    [[nodiscard]] ToolResult<std::optional<std::string>> optional_string(
        std::string_view key) const;
    // Absent gives the default; null is refused.
    [[nodiscard]] ToolResult<std::string> string_or(std::string_view key,
                                                    std::string_view fallback) const;

    // Whole, non-negative numbers only.
    [[nodiscard]] ToolResult<uint64_t> required_u64(std::string_view key) const;
    // Absent gives the default; null is refused.
    [[nodiscard]] ToolResult<uint64_t> u64_or(std::string_view key, uint64_t fallback) const;
    // Absent or null gives nothing.
    [[nodiscard]] ToolResult<std::optional<uint64_t>> optional_u64(std::string_view key) const;

    // Absent gives the default; null is refused.
    [[nodiscard]] ToolResult<bool> bool_or(std::string_view key, bool fallback) const;

    [[nodiscard]] ToolResult<std::vector<std::string>> required_string_list(
        std::string_view key) const;
    // The raw array under a required key.
    [[nodiscard]] ToolResult<const platform::json::Json*> required_array(
        std::string_view key) const;

    const platform::json::Json& value() const { return *value_; }

  private:
    explicit Reader(const platform::json::Json* value) : value_(value) {}
    const platform::json::Json* value_;
    bool empty_ = false;
};

// Value readers usable on elements.
[[nodiscard]] ToolResult<std::string> read_string(const platform::json::Json& v);
ToolResult<uint64_t> read_u64(const platform::json::Json& v);
[[nodiscard]] ToolResult<bool> read_bool(const platform::json::Json& v);

}  // namespace kestrova::tools
