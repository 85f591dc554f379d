#include "desktop/composer/binding.h"

#include <cerrno>

#include <algorithm>

#include <fmt/format.h>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/os.h"

namespace kestrova::desktop {
namespace {

using nlohmann::json;

constexpr std::string_view kClaudePrefix = "claude_code:";
constexpr std::string_view kCodexPrefix = "acp:codex:";

const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The member's text when it is a non-empty string.
std::optional<std::string> text_of(const json& object, std::string_view key) {
    const json* v = member(object, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    const auto& s = v->get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return s;
}

std::optional<std::string> protocol_of(const json& entry) {
    return text_of(entry, "protocol");
}

[[nodiscard]] std::expected<DoorBinding, std::string> bridged_binding(
    const json& node, const std::string& pick, const BridgedBindings& bridged) {
    const std::string product = pick.starts_with(kClaudePrefix) ? "Claude Agent" : "Codex";
    const json* name_value = nullptr;
    if (const json* data = member(node, "data")) name_value = member(*data, "name");
    const std::string name = name_value != nullptr && name_value->is_string()
                                 ? name_value->get<std::string>()
                                 : std::string("an agent");
    const json* tools = nullptr;
    if (const json* data = member(node, "data")) {
        if (const json* config = member(*data, "agentConfig")) tools = member(*config, "tools");
    }
    if (tools != nullptr && tools->is_array() && !tools->empty()) {
        return std::unexpected(
            fmt::format("{} runs on {}, which works without tools in a flow \xE2\x80\x94 take its "
                        "tools off, or "
                        "pick another model",
                        name, product));
    }
    if (auto it = bridged.find(pick); it != bridged.end()) return it->second;
    return std::unexpected(fmt::format(
        "{} isn't reachable for {} right now \xE2\x80\x94 check it is switched on under "
        "Settings \xE2\x86\x92 Providers",
        product, name));
}

// How a model file past its cap is refused: by the name the user knows it by.
std::string too_large(std::string_view label) {
    return fmt::format("{} is larger than {}", label, platform::http::size_text(kMaxModelFile));
}

// One of the user's model files, read with its cap: a file past it is no input to parse. The
// error is the errno of the read, EFBIG past the cap, or kNotRegularFile for a FIFO, a device or a
// socket, which is never read.
std::expected<std::string, int> read_model_file(const std::filesystem::path& path) {
    return platform::os::read_all(path, kMaxModelFile);
}

// Whether a failed read is the file's own fault (past its cap, or not a file at all), which the
// user must hear of, rather than its absence.
bool refused(int err) {
    return err == EFBIG || err == platform::os::kNotRegularFile;
}

// How such a refusal is said: the cap by the name the user knows the file by, the file's kind by
// its path.
std::string refusal(const std::filesystem::path& path, std::string_view label, int err) {
    return err == EFBIG ? too_large(label) : platform::os::not_regular_text(path);
}

// The kind and model of "kind:model", split at the first colon; nothing when either is empty.
std::optional<std::pair<std::string, std::string>> split_pick(const std::string& pick) {
    const auto colon = pick.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == pick.size()) return std::nullopt;
    return std::pair{pick.substr(0, colon), pick.substr(colon + 1)};
}

}  // namespace

std::optional<std::string> node_model_pick(const nlohmann::json& node) {
    const json* data = member(node, "data");
    if (data == nullptr) return std::nullopt;
    if (const json* config = member(*data, "agentConfig")) {
        if (auto pick = text_of(*config, "model")) return pick;
    }
    if (const json* payload = member(*data, "payload")) {
        if (auto pick = text_of(*payload, "model")) return pick;
    }
    return text_of(*data, "model");
}

std::expected<DoorBinding, std::string> pick_binding(const nlohmann::json& node,
                                                     const std::string& pick,
                                                     const BridgedBindings& bridged,
                                                     const std::filesystem::path& home) {
    if (pick.starts_with(kClaudePrefix) || pick.starts_with(kCodexPrefix)) {
        return bridged_binding(node, pick, bridged);
    }
    const auto user = home / "USER";

    // Connected providers. A missing or unreadable file, or one of another shape, is passed
    // over; only malformed JSON, a file past its cap, or one that is not a regular file (a FIFO
    // would never answer) is an error. The files hold keys, so a parse error names the kind of
    // failure and its place, never the text around it.
    const auto providers_path = user / "providers.json";
    auto providers = read_model_file(providers_path);
    if (!providers && refused(providers.error()) && split_pick(pick)) {
        return std::unexpected(refusal(providers_path, "providers.json", providers.error()));
    }
    if (providers) {
        if (auto split = split_pick(pick)) {
            auto parsed = platform::json::parse_redacted(*providers);
            if (!parsed) {
                return std::unexpected("providers.json is not valid JSON: " + parsed.error());
            }
            if (parsed->is_array()) {
                const auto& [kind, model] = *split;
                for (const auto& entry : *parsed) {
                    const json* entry_kind = member(entry, "kind");
                    if (entry_kind == nullptr || !entry_kind->is_string() ||
                        entry_kind->get_ref<const std::string&>() != kind) {
                        continue;
                    }
                    auto base_url = text_of(entry, "base_url");
                    if (!base_url) {
                        return std::unexpected(
                            fmt::format("provider \"{}\" is missing \"base_url\"", kind));
                    }
                    auto api_key = text_of(entry, "api_key");
                    if (!api_key) {
                        return std::unexpected(
                            fmt::format("provider \"{}\" is missing \"api_key\"", kind));
                    }
                    return DoorBinding{std::move(*base_url), std::move(*api_key), model,
                                       protocol_of(entry)};
                }
            }
        }
    }

    // Custom models: the last place looked at, so its problems are what a pick that binds
    // nowhere reports.
    const auto custom_path = user / "custom-models.json";
    auto custom = read_model_file(custom_path);
    if (!custom && refused(custom.error()))
        return std::unexpected(refusal(custom_path, "custom-models.json", custom.error()));
    if (!custom) {
        return std::unexpected(fmt::format("cannot read {}: {}", custom_path.string(),
                                           platform::os::error_text(custom.error())));
    }
    auto parsed = platform::json::parse_redacted(*custom);
    if (!parsed) return std::unexpected("custom-models.json is not valid JSON: " + parsed.error());
    if (!parsed->is_array())
        return std::unexpected(std::string("custom-models.json is not a list"));
    for (const auto& entry : *parsed) {
        const json* id = member(entry, "id");
        if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != pick)
            continue;
        DoorBinding binding;
        for (auto [field, slot] :
             {std::pair{"base_url", &binding.base_url}, std::pair{"api_key", &binding.api_key},
              std::pair{"model_id", &binding.model_id}}) {
            auto value = text_of(entry, field);
            if (!value) {
                return std::unexpected(
                    fmt::format("custom model \"{}\" is missing \"{}\"", pick, field));
            }
            *slot = std::move(*value);
        }
        binding.protocol = protocol_of(entry);
        return binding;
    }
    return std::unexpected(
        fmt::format("model \"{}\" is neither a connected provider's model nor in "
                    "custom-models.json \xE2\x80\x94 "
                    "was it removed from your Kestrova models?",
                    pick));
}

namespace {

// One model file: its state, the reason when it is not usable, and the `name_key` member of each
// entry.
nlohmann::ordered_json model_file(const std::filesystem::path& path, std::string_view label,
                                  std::string_view name_key, std::string_view list_key) {
    nlohmann::ordered_json out;
    out["file"] = path.string();
    std::string state = "ok";
    json problem = nullptr;
    auto names = nlohmann::ordered_json::array();
    auto text = read_model_file(path);
    if (!text) {
        state = text.error() == ENOENT ? "missing" : "unreadable";
        problem = refused(text.error()) ? refusal(path, label, text.error())
                                        : fmt::format("cannot read {}: {}", path.string(),
                                                      platform::os::error_text(text.error()));
    } else if (auto parsed = platform::json::parse_redacted(*text); !parsed) {
        state = "invalid";
        problem = fmt::format("{} is not valid JSON: {}", label, parsed.error());
    } else if (!parsed->is_array()) {
        state = "invalid";
        problem = fmt::format("{} is not a list", label);
    } else {
        for (const auto& entry : *parsed) {
            auto name = text_of(entry, name_key);
            if (!name) continue;
            if (std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(*name);
        }
    }
    out["state"] = state;
    out["problem"] = problem;
    out[std::string(list_key)] = std::move(names);
    return out;
}

}  // namespace

nlohmann::ordered_json model_sources(const std::filesystem::path& home) {
    const auto user = home / "USER";
    nlohmann::ordered_json out;
    out["providers"] = model_file(user / "providers.json", "providers.json", "kind", "kinds");
    out["customModels"] =
        model_file(user / "custom-models.json", "custom-models.json", "id", "ids");
    return out;
}

}  // namespace kestrova::desktop
