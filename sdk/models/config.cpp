/*
 * Reads model presets from JSON into a catalogue and uses it to turn a model reference into a
 * provider and a model id. parse_model_config reads one document and passes the first failure up
 * as text; from_documents collects the good ones by model id and reports the failures. Lookups try
 * the unified id first, then the model id. apply_model_reference builds the bundled catalogue on
 * each call and, if the lookup fails, falls back to splitting the reference itself.
 */
#include "sdk/models/config.h"

#include <iostream>

#include <fmt/format.h>

#include "platform/json.h"
#include "platform/json_read.h"
#include "platform/text.h"

namespace kestrova::sdk {

namespace {

// The catalogue names a found null "null".
constexpr const platform::json::Dialect& kCatalogue = platform::json::kPlain;

using Fail = std::unexpected<std::string>;

// Reads an optional member: absent or null gives nothing.
template <class T, class F>
[[nodiscard]] std::expected<std::optional<T>, std::string> optional_member(
    const platform::json::Json& object, const char* key, F reader) {
    const platform::json::Json* v = platform::json::member(object, key);
    // Absence is a success with an empty optional, so callers test the outer expected for an error
    // and the inner optional for a value.
    if (!v || v->is_null()) return std::optional<T>{};
    auto value = reader(*v);
    // The reader's message goes up unchanged; the name of the key is not added to it.
    if (!value) return Fail(value.error());
    return std::optional<T>(std::move(*value));
}

[[nodiscard]] std::expected<std::uint32_t, std::string> read_u32(const platform::json::Json& v) {
    return kCatalogue.u32(v);
}

[[nodiscard]] std::expected<float, std::string> read_f32(const platform::json::Json& v) {
    return kCatalogue.f32(v);
}

[[nodiscard]] std::expected<ModelParameters, std::string> read_parameters(
    const platform::json::Json& v) {
    if (!v.is_object()) return Fail(kCatalogue.invalid_type(v, "struct ModelParameters"));
    ModelParameters p;
    // Each member is checked before the next is read, so the first bad one in this order is
    // reported. With a null temperature and "x" for top_p, the null counts as absent and the error
    // is about top_p.
    auto max_tokens = optional_member<std::uint32_t>(v, "max_tokens", read_u32);
    if (!max_tokens) return Fail(max_tokens.error());
    auto temperature = optional_member<float>(v, "temperature", read_f32);
    if (!temperature) return Fail(temperature.error());
    auto top_p = optional_member<float>(v, "top_p", read_f32);
    if (!top_p) return Fail(top_p.error());
    auto top_k = optional_member<std::uint32_t>(v, "top_k", read_u32);
    if (!top_k) return Fail(top_k.error());
    p.max_tokens = *max_tokens;
    p.temperature = *temperature;
    p.top_p = *top_p;
    p.top_k = *top_k;
    return p;
}

[[nodiscard]] std::expected<ReasoningCapability, std::string> read_reasoning(
    const platform::json::Json& v) {
    if (!v.is_object()) return Fail(kCatalogue.invalid_type(v, "struct ReasoningCapability"));
    const platform::json::Json* enabled = platform::json::member(v, "enabled");
    // Once the object is present, enabled is required and goes straight to the boolean reader. A
    // null here is an error, while a null for the whole reasoning member means absent.
    if (!enabled) return Fail(platform::json::missing_field("enabled"));
    auto on = kCatalogue.boolean(*enabled);
    if (!on) return Fail(on.error());
    return ReasoningCapability{*on};
}

[[nodiscard]] std::expected<ModelType, std::string> read_model_type(const platform::json::Json& v) {
    // The result is the position in this list, and the return below relies on it: 0 is chat and
    // anything else is ImageGen. Adding or reordering words means changing that mapping too.
    auto word = kCatalogue.word(v, {"chat", "image_gen"}, "a model type word");
    if (!word) return Fail(word.error());
    return *word == 0 ? ModelType::Chat : ModelType::ImageGen;
}

}  // namespace

std::string ModelConfig::unified_id() const {
    return provider + ":" + (alias.empty() ? model_id : alias);
}

std::expected<ModelConfig, std::string> parse_model_config(std::string_view text) {
    auto parsed = platform::json::parse_unique_keys(text);
    if (!parsed) return Fail(parsed.error());
    const platform::json::Json& doc = *parsed;
    if (!doc.is_object()) return Fail(kCatalogue.invalid_type(doc, "struct ModelConfig"));

    ModelConfig c;
    // All four required keys are looked for before any value is read, so a missing key is reported
    // ahead of a wrong type. For {"model_id":5} the error is the missing model_name. The at()
    // calls below rely on this check.
    for (const char* key : {"model_id", "model_name", "provider", "reasoning_format"}) {
        if (!doc.contains(key)) return Fail(platform::json::missing_field(key));
    }
    auto model_id = kCatalogue.string(doc.at("model_id"));
    if (!model_id) return Fail(model_id.error());
    auto model_name = kCatalogue.string(doc.at("model_name"));
    if (!model_name) return Fail(model_name.error());
    auto provider = kCatalogue.string(doc.at("provider"));
    if (!provider) return Fail(provider.error());
    auto format = llm::reasoning_format_from_json(doc.at("reasoning_format"));
    if (!format) return Fail(format.error());
    c.model_id = std::move(*model_id);
    c.model_name = std::move(*model_name);
    c.provider = std::move(*provider);
    c.reasoning_format = *format;

    // Unlike the members read through optional_member, a null alias or capabilities is not treated
    // as absent but handed to the reader.
    if (auto it = doc.find("alias"); it != doc.end()) {
        auto alias = kCatalogue.string(*it);
        if (!alias) return Fail(alias.error());
        c.alias = std::move(*alias);
    }
    if (auto it = doc.find("capabilities"); it != doc.end()) {
        auto caps = kCatalogue.string_list(*it);
        if (!caps) return Fail(caps.error());
        c.capabilities = std::move(*caps);
    }
    auto model_type = optional_member<ModelType>(doc, "model_type", read_model_type);
    if (!model_type) return Fail(model_type.error());
    auto context_window = optional_member<std::uint32_t>(doc, "context_window", read_u32);
    if (!context_window) return Fail(context_window.error());
    auto max_output = optional_member<std::uint32_t>(doc, "max_output", read_u32);
    if (!max_output) return Fail(max_output.error());
    auto reasoning = optional_member<ReasoningCapability>(doc, "reasoning", read_reasoning);
    if (!reasoning) return Fail(reasoning.error());
    auto parameters = optional_member<ModelParameters>(doc, "parameters", read_parameters);
    if (!parameters) return Fail(parameters.error());
    c.model_type = *model_type;
    c.context_window = *context_window;
    c.max_output = *max_output;
    c.reasoning = *reasoning;
    c.parameters = *parameters;
    return c;
}

ModelConfigManager ModelConfigManager::from_documents(std::span<const PresetDocument> documents,
                                                      std::ostream& err) {
    ModelConfigManager m;
    for (const PresetDocument& doc : documents) {
        // The suffix match is case-sensitive, and a document that fails it or the UTF-8 check is
        // skipped without a report. Only parse failures are written to err.
        if (!doc.file_name.ends_with(".json")) continue;
        if (!platform::text::is_valid_utf8(doc.text)) continue;
        auto config = parse_model_config(doc.text);
        if (!config) {
            err << fmt::format("Failed to parse bundled model \"{}\": {}\n", doc.file_name,
                               config.error());
            continue;
        }
        // The key is a separate copy because the config that holds model_id is moved into the map
        // in the next call.
        std::string key = config->model_id;
        // A later document with the same model_id replaces the earlier one completely, so the
        // order of documents matters.
        m.configs_.insert_or_assign(std::move(key), std::move(*config));
    }
    return m;
}

ModelConfigManager ModelConfigManager::bundled() {
    return from_documents(bundled_documents(), std::cerr);
}

const ModelConfig* ModelConfigManager::get_by_unified_id(std::string_view reference) const {
    // The map is keyed by model id, so finding a unified id means walking the entries and building
    // each id. The returned pointer refers into the map and lasts no longer than its entry.
    for (const auto& [id, config] : configs_) {
        if (config.unified_id() == reference) return &config;
    }
    return nullptr;
}

std::optional<std::pair<std::string, std::string>> ModelConfigManager::resolve_model(
    std::string_view reference) const {
    if (const ModelConfig* c = get_by_unified_id(reference))
        return std::pair{c->provider, c->model_id};
    // Reached only when no unified id matches. A bare "gpt-oss-120b" has no provider part, yet it
    // resolves if it is the model id of a preset.
    if (auto it = configs_.find(std::string(reference)); it != configs_.end()) {
        return std::pair{it->second.provider, it->second.model_id};
    }
    return std::nullopt;
}

void apply_model_reference(std::string_view reference, std::string& provider, std::string& model_id,
                           std::ostream& err) {
    // The catalogue is a temporary that is gone after this condition. The result holds its own
    // strings, not pointers into the catalogue, so it can still be moved from below.
    if (auto resolved = ModelConfigManager::bundled().resolve_model(reference)) {
        provider = std::move(resolved->first);
        model_id = std::move(resolved->second);
        return;
    }
    auto colon = reference.find(':');
    if (colon == std::string_view::npos) {
        err << fmt::format("Warning: Could not parse unified model ID '{}'\n", reference);
        return;
    }
    // "custom:vendor/model:free" gives "custom" and "vendor/model:free", since only the first
    // colon splits. A colon at either end leaves that part empty. The reference is read again
    // after both assignments, so it must not be a view into provider or model_id.
    provider = std::string(reference.substr(0, colon));
    model_id = std::string(reference.substr(colon + 1));
    err << fmt::format("Warning: Model '{}' not found in config, using alias as model_id\n",
                       reference);
}

}  // namespace kestrova::sdk
