#pragma once

#include <expected>
#include <stop_token>
#include <string>

#include "llm_core/error.h"
#include "llm_core/stream_channel.h"
#include "llm_core/types.h"

namespace kestrova::llm {

// Anything that can answer a chat request, whole or as a stream of events. Held through
// std::shared_ptr and called from any thread; implementations allow concurrent calls.
class LlmProvider {
  public:
    virtual ~LlmProvider() = default;

    // The name the provider is registered under.
    virtual std::string name() const = 0;

    // One non-streamed chat. Blocks until the reply is read.
    [[nodiscard]] virtual std::expected<ChatResponse, LlmError> chat(
        const ChatRequest& request) = 0;

    // One streamed chat: the events go to `sender`, which the call owns and drops when it
    // returns, so the receiver sees the channel close after the last event. Blocks until the
    // reply has ended; run it on its own task and read the receiver from another. A stop of
    // `stop` closes the connection at once: the call ends with an Http error, and no further
    // event is sent.
    [[nodiscard]] virtual std::expected<void, LlmError> chat_stream(const ChatRequest& request,
                                                                    StreamSender sender,
                                                                    std::stop_token stop = {}) = 0;
};

}  // namespace kestrova::llm
