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

namespace kestrova::sdk {

namespace {

// Hands events to the channel; a receiver that has gone away is ignored and the reply is still
// read to its end. Once the call is stopped nothing more is sent, and a send waiting for room in
// a full channel gives up.
class ChannelSink : public EventSink {
  public:
    ChannelSink(llm::StreamSender& sender, std::stop_token stop)
        : sender_(sender), stop_(std::move(stop)) {}
    void send(llm::StreamEvent event) override {
        if (stop_.stop_requested()) return;
        (void)sender_.send(std::move(event), stop_);
    }

  private:
    llm::StreamSender& sender_;
    std::stop_token stop_;
};

// The scheme, host and port of an endpoint, without any credentials written into it.
std::string origin_of(std::string_view url) {
    const auto scheme = url.find("://");
    const std::size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::string_view authority = url.substr(host);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    return std::string(url.substr(0, host)) + std::string(authority);
}

// The client's text of a request that failed. A connection nothing accepted is said once, with
// the address and what to look at, rather than in the client's own repeated words.
std::string client_text(const platform::http::HttpError& error, std::string_view base_url) {
    if (!error.unreachable) return error.message;
    return fmt::format(
        "nothing answers at {} \u2014 check that the model server is running and the endpoint "
        "address is right",
        origin_of(base_url));
}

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
      pool_(std::make_shared<platform::http::ConnectionPool>(timeouts.idle)) {}

std::expected<llm::ChatResponse, llm::LlmError> OpenAiCompatProvider::chat(
    const llm::ChatRequest& request) {
    platform::http::Request req;
    req.method = "POST";
    req.url = endpoint_url(base_url_);
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + api_key_}};
    req.body = platform::json::dump(chat_request_to_openrouter(request));
    req.connect_timeout = timeouts_.connect;
    req.pool = pool_;
    req.timeout = timeouts_.total;

    auto response = platform::http::send(req);
    if (!response)
        return std::unexpected(llm::LlmError::http(client_text(response.error(), base_url_)));
    if (response->status != 200) {
        return std::unexpected(llm::LlmError::api(static_cast<std::uint16_t>(response->status),
                                                  platform::text::lossy(response->body)));
    }
    auto reply = platform::json::parse(response->body);
    if (!reply)
        return std::unexpected(
            llm::LlmError::http("error decoding response body: " + reply.error()));
    return openrouter_response_to_chat(*reply, request.model);
}

std::expected<void, llm::LlmError> OpenAiCompatProvider::chat_stream(
    const llm::ChatRequest& request, llm::StreamSender sender, std::stop_token stop) {
    llm::ChatRequest streamed = request;
    streamed.stream = true;

    platform::http::Request req;
    req.method = "POST";
    req.url = endpoint_url(base_url_);
    req.headers = {{"Accept", "text/event-stream"},
                   {"Content-Type", "application/json"},
                   {"Authorization", "Bearer " + api_key_}};
    req.body = platform::json::dump(chat_request_to_openrouter(streamed));
    req.connect_timeout = timeouts_.connect;
    req.pool = pool_;
    req.timeout = timeouts_.stream;

    ChannelSink sink(sender, stop);
    long status = 0;
    std::string refused_body;
    bool refusal_too_large = false;
    std::optional<OpenAiSseProcessor> processor;

    auto on_start = [&](long s, const platform::http::Headers&) {
        status = s;
        if (status == 200) {
            processor.emplace(sink, streamed.model, streamed.reasoning_format,
                              create_sse_logger(streamed.model, streamed.reasoning_format));
        }
        return true;
    };
    auto on_chunk = [&](std::string_view chunk) {
        if (!processor) {
            // A refusal is kept whole to be shown; one that never ends is cut off at the cap.
            if (chunk.size() > platform::http::kMaxBody - refused_body.size()) {
                refusal_too_large = true;
                return false;
            }
            // Grown by doubling as usual, but never reserved past the cap.
            const std::size_t needed = refused_body.size() + chunk.size();
            if (needed > refused_body.capacity()) {
                refused_body.reserve(std::min(std::max(needed, refused_body.capacity() * 2),
                                              platform::http::kMaxBody));
            }
            refused_body.append(chunk);
            return true;
        }
        return processor->on_chunk(
            chunk);  // false once the reply has ended: nothing after it is read
    };

    auto outcome = platform::http::stream(req, on_start, on_chunk, stop);
    if (!outcome && outcome.error().cancelled) {
        // Stopped by the caller: the connection is closed and nothing more is reported.
        if (processor && processor->ended()) return *processor->result();
        return std::unexpected(llm::LlmError::http(outcome.error().message));
    }

    if (status == 0) {
        // Nothing came back: no event, the caller learns from the result alone.
        return std::unexpected(llm::LlmError::http(
            outcome ? std::string("no response") : client_text(outcome.error(), base_url_)));
    }
    if (!processor && refusal_too_large) {
        std::string text = fmt::format("the answer is larger than {}",
                                       platform::http::size_text(platform::http::kMaxBody));
        sink.send(llm::StreamEvent::Error{text});
        return std::unexpected(llm::LlmError::http(std::move(text)));
    }
    if (!processor) {
        // Refused. A body that could not be read whole counts as empty, as the endpoint's text is
        // then unknown.
        std::string text = outcome ? platform::text::lossy(refused_body) : std::string();
        sink.send(llm::StreamEvent::Error{text});
        return std::unexpected(
            llm::LlmError::api(static_cast<std::uint16_t>(status), std::move(text)));
    }
    if (processor->ended()) return *processor->result();
    if (!outcome) return processor->on_read_error(outcome.error().message);
    return processor->on_end();
}

void register_provider(llm::LlmProviderManager& registry, const ProviderSetting& setting) {
    registry.register_provider(
        std::make_shared<OpenAiCompatProvider>(setting.name, setting.base_url, setting.api_key));
}

}  // namespace kestrova::sdk
