#pragma once

#include <expected>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "llm_core/error.h"
#include "llm_core/provider.h"

namespace kestrova::llm {

// The providers of one run by name. Filled before any agent starts and only read afterwards,
// so it holds no lock: register everything first, then share it.
class LlmProviderManager {
  public:
    LlmProviderManager() = default;

    // Stores the provider under its name, replacing (and releasing) an earlier one of that name.
    // ("register" itself is a reserved word in C++.)
    void register_provider(std::shared_ptr<LlmProvider> provider);

    // The provider stored under exactly this name (case-sensitive, untrimmed), or nullptr.
    std::shared_ptr<LlmProvider> get(std::string_view name) const;

    // Each registered name once, in order of first registration.
    const std::vector<std::string>& names() const { return names_; }

    // Runs one streamed chat on the named provider. An unknown name drops the sender at once
    // (the receiver sees the channel close with no event) and gives "Provider '{}' not found".
    // `stop` goes to the provider's call.
    [[nodiscard]] std::expected<void, LlmError> chat_stream_with(std::string_view name,
                                                                 const ChatRequest& request,
                                                                 StreamSender sender,
                                                                 std::stop_token stop = {}) const;

  private:
    std::vector<std::string> names_;
    std::map<std::string, std::shared_ptr<LlmProvider>, std::less<>> providers_;
};

}  // namespace kestrova::llm
