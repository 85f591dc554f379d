#pragma once

#include <string>

#include "llm_core/manager.h"
#include "sdk/llm_providers/openai_compat.h"

namespace kestrova::sdk {

// One provider as the user configured it, for one model binding.
struct ProviderSetting {
    std::string name;
    std::string base_url;
    std::string api_key;
    std::string model_id;  // not used for registration: agents name the model in each request
};

// Builds the OpenAI-compatible provider for the setting and registers it under its name,
// replacing an earlier provider of that name.
void register_provider(llm::LlmProviderManager& registry, const ProviderSetting& setting);

}  // namespace kestrova::sdk
