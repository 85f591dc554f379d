#include "llm_core/manager.h"

#include <algorithm>

#include <fmt/format.h>

namespace kestrova_llm_core::manager {

void LlmProviderManager::register_provider(std::shared_ptr<provider::LlmProvider> provider) {
    if (!provider) return;
    std::string name = provider->name();
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
    providers_.insert_or_assign(std::move(name), std::move(provider));
}

std::shared_ptr<provider::LlmProvider> LlmProviderManager::get(std::string_view name) const {
    auto it = providers_.find(name);
    return it == providers_.end() ? nullptr : it->second;
}

std::expected<void, error::LlmError> LlmProviderManager::chat_stream_with(
    std::string_view name, const types::ChatRequest& request, types::StreamSender sender,
    std::stop_token stop) const {
    auto provider = get(name);
    if (!provider) {
        // `sender` is dropped on return, so the receiver sees the channel close with no event.
        return std::unexpected(
            error::LlmError::other(fmt::format("Provider '{}' not found", name)));
    }
    return provider->chat_stream(request, std::move(sender), std::move(stop));
}

}  // namespace kestrova_llm_core::manager
