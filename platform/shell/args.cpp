/*
 * Turns the JSON arguments of a command into C++ values or an error text. The free readers each
 * decode one value, mostly through kArgs, and read_record checks a whole object against a list of
 * fields. Reader finds an argument by key in the call's body, while failure and missing word the
 * errors.
 */
#include "platform/shell/args.h"

#include <vector>

#include "platform/result.h"

namespace kestrova::platform::shell {

Decoded<std::string> read_string(const nlohmann::json& v) {
    return kArgs.string(v);
}

Decoded<std::string> read_path(const nlohmann::json& v) {
    auto s = kArgs.string(v);
    if (s && s->find('\0') != std::string::npos) {
        return std::unexpected(std::string("a path cannot contain a NUL character"));
    }
    return s;
}

Decoded<uint64_t> read_u64(const nlohmann::json& v) {
    return kArgs.u64(v);
}

Decoded<uint32_t> read_u32(const nlohmann::json& v) {
    return kArgs.u32(v);
}

Decoded<bool> read_bool(const nlohmann::json& v) {
    return kArgs.boolean(v);
}

Decoded<nlohmann::json> read_any(const nlohmann::json& v) {
    return v;
}

Decoded<std::map<std::string, double>> read_number_map(const nlohmann::json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, double> out;
    // The first value that is not a number fails the whole map; an empty object gives an empty
    // map.
    for (const auto& [k, x] : v.items()) {
        auto n = kArgs.f64(x);
        KESTROVA_FORWARD_ERROR(n);
        out[k] = *n;
    }
    return out;
}

std::optional<Detail> read_record(const nlohmann::json& v, std::string_view struct_name,
                                  std::span<const Field> fields) {
    std::vector<json::Field> kit;
    kit.reserve(fields.size());
    // The flag is inverted: Field marks what may be absent, the kit's field what must be present.
    for (const Field& f : fields) kit.push_back({f.key, {}, !f.optional, f.read});
    return kArgs.record(v, struct_name, kit);
}

std::string failure(std::string_view key, std::string_view command, std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(detail);
}

// A null pointer means the key is absent or the body is no object; a key holding JSON null gives a
// non-null pointer. The pointer refers into the invocation's body, so it must not outlive it.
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

}  // namespace kestrova::platform::shell
