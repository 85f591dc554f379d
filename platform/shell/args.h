#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json_read.h"
#include "platform/result.h"
#include "platform/shell/ipc.h"

// Reading a command's arguments from its invocation, with the JSON reading kit's descriptions of a
// mismatch ("invalid type: string \"x\", expected u64") inside the shell's argument failure frame.
namespace kestrova::platform::shell {

// The page's dialect: null is a "unit value", a record may come as an array of its fields, and a
// null optional field is as good as an absent one.
inline constexpr json::Dialect kArgs{
    .null_name = "unit value", .array_records = true, .null_skips_optional = true};

// What a value is, as mismatch texts name it: "unit value", "boolean `true`", "integer `-1`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
inline std::string unexpected(const nlohmann::json& value) {
    return kArgs.describe(value);
}
inline std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return kArgs.invalid_type(value, expected);
}

using Detail = std::string;
template <class T>
using Decoded = std::expected<T, Detail>;

// Plain functions, so commands can name them as `&args::read_string`.
[[nodiscard]] Decoded<std::string> read_string(const nlohmann::json& v);
// A string that names a file or folder: refused when it holds NUL, which no path can hold and
// which the system calls would read as the path's end.
[[nodiscard]] Decoded<std::string> read_path(const nlohmann::json& v);
Decoded<uint64_t> read_u64(const nlohmann::json& v);
[[nodiscard]] Decoded<uint32_t> read_u32(const nlohmann::json& v);
Decoded<bool> read_bool(const nlohmann::json& v);
[[nodiscard]] Decoded<nlohmann::json> read_any(const nlohmann::json& v);
Decoded<std::map<std::string, double>> read_number_map(const nlohmann::json& v);

// One field of a record: its key, whether null/absent mean "not given", and its reader, which
// stores the value and returns a detail on failure.
struct Field {
    std::string_view key;
    bool optional = false;
    std::function<std::optional<Detail>(const nlohmann::json&)> read;
};

// A record given as an object (keys read in sorted order, unknown keys skipped, missing required
// fields reported after the present ones) or as an array of its fields in declaration order.
std::optional<Detail> read_record(const nlohmann::json& v, std::string_view struct_name,
                                  std::span<const Field> fields);

// "invalid args `{key}` for command `{command}`: {detail}"
std::string failure(std::string_view key, std::string_view command, std::string_view detail);

// Finds the page's arguments of one invocation.
class Reader {
  public:
    explicit Reader(const Invocation& inv) : inv_(inv) {}

    template <class T>
    [[nodiscard]] std::expected<T, std::string> required(
        std::string_view key, Decoded<T> (*read)(const nlohmann::json&)) const {
        auto v = lookup(key);
        KESTROVA_FORWARD_ERROR(v);
        if (*v == nullptr) return std::unexpected(failure(key, inv_.command, missing(key)));
        auto r = read(**v);
        if (!r) return std::unexpected(failure(key, inv_.command, r.error()));
        return std::move(*r);
    }

    template <class T>
    [[nodiscard]] std::expected<std::optional<T>, std::string> optional(
        std::string_view key, Decoded<T> (*read)(const nlohmann::json&)) const {
        auto v = lookup(key);
        KESTROVA_FORWARD_ERROR(v);
        if (*v == nullptr || (*v)->is_null()) return std::optional<T>{};
        auto r = read(**v);
        if (!r) return std::unexpected(failure(key, inv_.command, r.error()));
        return std::optional<T>(std::move(*r));
    }

    // The value under `key` (null pointer when absent); fails only for a raw body.
    [[nodiscard]] std::expected<const nlohmann::json*, std::string> lookup(
        std::string_view key) const;
    std::string missing(std::string_view key) const;

  private:
    const Invocation& inv_;
};

}  // namespace kestrova::platform::shell
