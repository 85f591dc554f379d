#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "llm_core/reasoning.h"

namespace kestrova::sdk {

enum class ModelType { Chat, ImageGen };

struct ReasoningCapability {
    bool enabled = false;
    bool operator==(const ReasoningCapability&) const = default;
};

struct ModelParameters {
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint32_t> top_k;
    bool operator==(const ModelParameters&) const = default;
};

// One model preset.
struct ModelConfig {
    std::string model_id;
    std::string model_name;
    std::string provider;
    std::string alias;
    std::optional<ModelType> model_type;
    llm::ReasoningFormat reasoning_format = llm::ReasoningFormat::None;
    std::vector<std::string> capabilities;
    std::optional<std::uint32_t> context_window;
    std::optional<std::uint32_t> max_output;
    std::optional<ReasoningCapability> reasoning;
    std::optional<ModelParameters> parameters;

    // "{provider}:{alias}", or "{provider}:{model_id}" when the alias is empty.
    std::string unified_id() const;

    bool operator==(const ModelConfig&) const = default;
};

// Reads one preset document: exactly one object (unknown keys ignored; a repeated key, a missing
// required key, a wrong type or trailing text is an error naming what is wrong).
[[nodiscard]] std::expected<ModelConfig, std::string> parse_model_config(std::string_view text);

// A compiled-in preset file.
struct PresetDocument {
    std::string_view file_name;
    std::string_view text;
};

// The preset files compiled into the program, in file-name order.
std::span<const PresetDocument> bundled_documents();

// The catalogue of presets by model id.
class ModelConfigManager {
  public:
    // Every compiled-in preset that reads cleanly. A preset that does not is reported on standard
    // error ("Failed to parse bundled model \"{file}\": {error}") and left out. Built anew on every
    // call; nothing is cached.
    static ModelConfigManager bundled();

    // The same over any documents, reporting failures to `err`.
    static ModelConfigManager from_documents(std::span<const PresetDocument> documents,
                                             std::ostream& err);

    // The preset whose unified id is exactly `reference` (case-sensitive), or nullptr.
    const ModelConfig* get_by_unified_id(std::string_view reference) const;

    // (provider, model id) of the preset with that unified id, else of the preset stored under
    // that model id, else nothing.
    std::optional<std::pair<std::string, std::string>> resolve_model(
        std::string_view reference) const;

    const std::unordered_map<std::string, ModelConfig>& configs() const { return configs_; }

  private:
    std::unordered_map<std::string, ModelConfig> configs_;
};

// How an agent turns a unified model reference into the provider and model id it addresses.
// Resolved: both are replaced silently. Not resolved and the reference holds a colon: split at
// the first colon, with "Warning: Model '{}' not found in config, using alias as model_id".
// No colon: both stay as they were, with "Warning: Could not parse unified model ID '{}'".
// Warnings go to `err` (standard error in the program), each with a line break.
void apply_model_reference(std::string_view reference, std::string& provider, std::string& model_id,
                           std::ostream& err);

}  // namespace kestrova::sdk
