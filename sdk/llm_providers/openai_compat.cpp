#include "sdk/llm_providers/openai_compat.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/text.h"
#include "sdk/llm_providers/llm_providers.h"
#include "sdk/llm_providers/openrouter_adapter.h"
#include "sdk/llm_providers/sse/logger.h"
#include "sdk/llm_providers/sse/openai.h"

namespace kestrova_sdk::modules::llm_providers {

namespace openai_compat {

namespace http = kestrova_platform::http;
using kestrova_llm_core::error::LlmError;
using kestrova_llm_core::types::ChatRequest;
using kestrova_llm_core::types::ChatResponse;
using kestrova_llm_core::types::StreamEvent;
using kestrova_llm_core::types::StreamSender;

namespace {

// Hands events to the channel; a receiver that has gone away is ignored and the reply is still
// read to its end. Once the call is stopped nothing more is sent, and a send waiting for room in
// a full channel gives up.
class ChannelSink : public stream_parser::EventSink {
  public:
    ChannelSink(StreamSender& sender, std::stop_token stop)
        : sender_(sender), stop_(std::move(stop)) {}
    void send(StreamEvent event) override {
        if (stop_.stop_requested()) return;
        (void)sender_.send(std::move(event), stop_);
    }

  private:
    StreamSender& sender_;
    std::stop_token stop_;
};

}  // namespace

std::string endpoint_url(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return std::string(base_url) + "/chat/completions";
}

OpenAiCompatProvider::OpenAiCompatProvider(std::string name, std::string base_url,
                                           std::string api_key, ClientTimeouts timeouts)
    : name_(std::move(name)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      timeouts_(timeouts),
      pool_(std::make_shared<http::ConnectionPool>(timeouts.idle)) {}

std::expected<ChatResponse, LlmError> OpenAiCompatProvider::chat(const ChatRequest& request) {
    http::Request req;
    req.method = "POST";
    req.url = endpoint_url(base_url_);
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + api_key_}};
    req.body =
        kestrova_platform::json::dump(openrouter::adapter::chat_request_to_openrouter(request));
    req.connect_timeout = timeouts_.connect;
    req.pool = pool_;
    req.timeout = timeouts_.total;

    auto response = http::send(req);
    if (!response) return std::unexpected(LlmError::http(response.error().message));
    if (response->status != 200) {
        return std::unexpected(LlmError::api(static_cast<std::uint16_t>(response->status),
                                             kestrova_platform::text::lossy(response->body)));
    }
    auto reply = kestrova_platform::json::parse(response->body);
    if (!reply)
        return std::unexpected(LlmError::http("error decoding response body: " + reply.error()));
    return openrouter::adapter::openrouter_response_to_chat(*reply, request.model);
}

std::expected<void, LlmError> OpenAiCompatProvider::chat_stream(const ChatRequest& request,
                                                                StreamSender sender,
                                                                std::stop_token stop) {
    ChatRequest streamed = request;
    streamed.stream = true;

    http::Request req;
    req.method = "POST";
    req.url = endpoint_url(base_url_);
    req.headers = {{"Accept", "text/event-stream"},
                   {"Content-Type", "application/json"},
                   {"Authorization", "Bearer " + api_key_}};
    req.body =
        kestrova_platform::json::dump(openrouter::adapter::chat_request_to_openrouter(streamed));
    req.connect_timeout = timeouts_.connect;
    req.pool = pool_;
    req.timeout = timeouts_.stream;

    ChannelSink sink(sender, stop);
    long status = 0;
    std::string refused_body;
    bool refusal_too_large = false;
    std::optional<sse::openai::OpenAiSseProcessor> processor;

    auto on_start = [&](long s, const http::Headers&) {
        status = s;
        if (status == 200) {
            processor.emplace(
                sink, streamed.model, streamed.reasoning_format,
                sse::logger::create_sse_logger(streamed.model, streamed.reasoning_format));
        }
        return true;
    };
    auto on_chunk = [&](std::string_view chunk) {
        if (!processor) {
            // A refusal is kept whole to be shown; one that never ends is cut off at the cap.
            if (chunk.size() > http::kMaxBody - refused_body.size()) {
                refusal_too_large = true;
                return false;
            }
            // Grown by doubling as usual, but never reserved past the cap.
            const std::size_t needed = refused_body.size() + chunk.size();
            if (needed > refused_body.capacity()) {
                refused_body.reserve(
                    std::min(std::max(needed, refused_body.capacity() * 2), http::kMaxBody));
            }
            refused_body.append(chunk);
            return true;
        }
        return processor->on_chunk(
            chunk);  // false once the reply has ended: nothing after it is read
    };

    auto outcome = http::stream(req, on_start, on_chunk, stop);
    if (!outcome && outcome.error().cancelled) {
        // Stopped by the caller: the connection is closed and nothing more is reported.
        if (processor && processor->ended()) return *processor->result();
        return std::unexpected(LlmError::http(outcome.error().message));
    }

    if (status == 0) {
        // Nothing came back: no event, the caller learns from the result alone.
        return std::unexpected(
            LlmError::http(outcome ? std::string("no response") : outcome.error().message));
    }
    if (!processor && refusal_too_large) {
        std::string text =
            fmt::format("the answer is larger than {}", http::size_text(http::kMaxBody));
        sink.send(StreamEvent::Error{text});
        return std::unexpected(LlmError::http(std::move(text)));
    }
    if (!processor) {
        // Refused. A body that could not be read whole counts as empty, as the endpoint's text is
        // then unknown.
        std::string text = outcome ? kestrova_platform::text::lossy(refused_body) : std::string();
        sink.send(StreamEvent::Error{text});
        return std::unexpected(LlmError::api(static_cast<std::uint16_t>(status), std::move(text)));
    }
    if (processor->ended()) return *processor->result();
    if (!outcome) return processor->on_read_error(outcome.error().message);
    return processor->on_end();
}

}  // namespace openai_compat

void register_provider(kestrova_llm_core::manager::LlmProviderManager& registry,
                       const ProviderSetting& setting) {
    registry.register_provider(std::make_shared<openai_compat::OpenAiCompatProvider>(
        setting.name, setting.base_url, setting.api_key));
}

}  // namespace kestrova_sdk::modules::llm_providers
