#include "platform/shell/args.h"

#include "platform/json/json.h"
#include "platform/result/result.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace kestrova_platform::shell::args {
namespace {}  // namespace

std::string unexpected(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "unit value";
        case nlohmann::json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<int64_t>()) + "`";
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + kestrova_platform::json::float_text(v.get<double>()) + "`";
        case nlohmann::json::value_t::string:
            return "string " + kestrova_platform::json::quote_text(v.get_ref<const std::string&>());
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "byte array";
    }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return "invalid type: " + unexpected(value) + ", expected " + std::string(expected);
}

Decoded<std::string> read_string(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

namespace {
[[nodiscard]] Decoded<uint64_t> read_unsigned(const nlohmann::json& v, uint64_t max,
                                              std::string_view name) {
    if (v.is_number_unsigned()) {
        const uint64_t n = v.get<uint64_t>();
        if (n > max)
            return std::unexpected("invalid value: " + unexpected(v) + ", expected " +
                                   std::string(name));
        return n;
    }
    if (v.is_number_integer()) {
        const int64_t n = v.get<int64_t>();
        if (n < 0 || static_cast<uint64_t>(n) > max) {
            return std::unexpected("invalid value: " + unexpected(v) + ", expected " +
                                   std::string(name));
        }
        return static_cast<uint64_t>(n);
    }
    return std::unexpected(invalid_type(v, name));
}
}  // namespace

Decoded<uint64_t> read_u64(const nlohmann::json& v) {
    return read_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64");
}

Decoded<uint32_t> read_u32(const nlohmann::json& v) {
    auto r = read_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32");
    KESTROVA_FORWARD_ERROR(r);
    return static_cast<uint32_t>(*r);
}

Decoded<bool> read_bool(const nlohmann::json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

Decoded<nlohmann::json> read_any(const nlohmann::json& v) {
    return v;
}

Decoded<std::map<std::string, double>> read_number_map(const nlohmann::json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, double> out;
    for (const auto& [k, x] : v.items()) {
        if (!x.is_number()) return std::unexpected(invalid_type(x, "f64"));
        out[k] = x.get<double>();
    }
    return out;
}

std::optional<Detail> read_record(const nlohmann::json& v, std::string_view struct_name,
                                  std::span<const Field> fields) {
    if (v.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (const auto& [k, x] : v.items()) {  // keys come sorted
            for (size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].key != k) continue;
                seen[i] = true;
                if (fields[i].optional && x.is_null()) break;
                if (auto err = fields[i].read(x)) return err;
                break;
            }
        }
        for (size_t i = 0; i < fields.size(); ++i) {
            if (!seen[i] && !fields[i].optional)
                return "missing field `" + std::string(fields[i].key) + "`";
        }
        return std::nullopt;
    }
    if (v.is_array()) {
        const std::string expected_len = "struct " + std::string(struct_name) + " with " +
                                         std::to_string(fields.size()) + " elements";
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i >= v.size())
                return "invalid length " + std::to_string(i) + ", expected " + expected_len;
            if (fields[i].optional && v[i].is_null()) continue;
            if (auto err = fields[i].read(v[i])) return err;
        }
        if (v.size() > fields.size()) {
            return "invalid length " + std::to_string(v.size()) +
                   ", expected fewer elements in array";
        }
        return std::nullopt;
    }
    return invalid_type(v, "struct " + std::string(struct_name));
}

std::string failure(std::string_view key, std::string_view command, std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(detail);
}

std::expected<const nlohmann::json*, std::string> Reader::lookup(std::string_view key) const {
    if (inv_.body.raw) {
        return std::unexpected(failure(key, inv_.command,
                                       "command " + inv_.command + " expected a value for key " +
                                           std::string(key) +
                                           " but the IPC call used a bytes payload"));
    }
    if (!inv_.body.json.is_object()) return nullptr;
    const auto it = inv_.body.json.find(std::string(key));
    if (it == inv_.body.json.end()) return nullptr;
    return &*it;
}

std::string Reader::missing(std::string_view key) const {
    return "command " + inv_.command + " missing required key " + std::string(key);
}

}  // namespace kestrova_platform::shell::args
