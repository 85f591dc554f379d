#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "llm_core/error.h"
#include "llm_core/provider.h"
#include "llm_core/stream_channel.h"
#include "llm_core/types.h"
#include "platform/http.h"

namespace kestrova::sdk {

// The time limits of the provider's requests. The defaults are the product's; tests shorten them.
struct ClientTimeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds total{120'000};   // a whole non-streamed call, body included
    std::chrono::milliseconds stream{300'000};  // a whole streamed call, body included
    std::chrono::seconds idle{90};              // an idle pooled connection is closed after this
};

// The base URL without its trailing slashes, followed by "/chat/completions".
std::string endpoint_url(std::string_view base_url);

// A chat provider for any endpoint that speaks the OpenAI chat-completions protocol with a
// bearer key. Fields are read-only after construction, so any number of calls may run at once;
// they share the provider's pool of idle connections and nothing else.
class OpenAiCompatProvider : public llm::LlmProvider {
  public:
    OpenAiCompatProvider(std::string name, std::string base_url, std::string api_key,
                         ClientTimeouts timeouts = {});

    std::string name() const override { return name_; }

    // One non-streamed call; no retry. A status other than 200 is an Api error with the body.
    [[nodiscard]] std::expected<llm::ChatResponse, llm::LlmError> chat(
        const llm::ChatRequest& request) override;

    // One streamed call: events go to `sender` as the body arrives; the sender waits while the
    // channel is full, which holds back the download. A request that cannot be sent gives an Http
    // error and no event; a refused one gives one Error event with the body and an Api error.
    // A stop closes the connection at once and ends the call with an Http error, sending no
    // further event.
    [[nodiscard]] std::expected<void, llm::LlmError> chat_stream(
        const llm::ChatRequest& request, llm::StreamSender sender,
        std::stop_token stop = {}) override;

  private:
    std::string name_;
    std::string base_url_;
    std::string api_key_;  // never logged, never part of an error text
    ClientTimeouts timeouts_;
    // Every call of the provider takes its connection from here, so an agent's steps reuse one.
    std::shared_ptr<platform::http::ConnectionPool> pool_;
};

}  // namespace kestrova::sdk
