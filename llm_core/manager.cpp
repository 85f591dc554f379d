/*
 * Stores providers by name and hands a streamed chat to the one asked for. Registration updates
 * the name list and the map together, so both hold the same names, while lookups read the map
 * alone.
 */
#include "llm_core/manager.h"

#include <algorithm>

#include <fmt/format.h>

namespace kestrova::llm {

void LlmProviderManager::register_provider(std::shared_ptr<LlmProvider> provider) {
    if (!provider) return;
    std::string name = provider->name();
    // The list takes a copy before the name is moved into the map; registering a, b, a leaves a,
    // b.
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
    providers_.insert_or_assign(std::move(name), std::move(provider));
}

std::shared_ptr<LlmProvider> LlmProviderManager::get(std::string_view name) const {
    auto it = providers_.find(name);
    return it == providers_.end() ? nullptr : it->second;
}

std::expected<void, LlmError> LlmProviderManager::chat_stream_with(std::string_view name,
                                                                   const ChatRequest& request,
                                                                   StreamSender sender,
                                                                   std::stop_token stop) const {
    // This local pointer shares ownership, keeping the provider alive through the blocking call.
    auto provider = get(name);
    if (!provider) {
        // `sender` is dropped on return, so the receiver sees the channel close with no event.
        return std::unexpected(LlmError::other(fmt::format("Provider '{}' not found", name)));
    }
    return provider->chat_stream(request, std::move(sender), std::move(stop));
}

}  // namespace kestrova::llm
