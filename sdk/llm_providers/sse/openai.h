#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "llm_core/error.h"
#include "llm_core/reasoning.h"
#include "llm_core/types.h"
#include "sdk/llm_providers/sse/line_reader.h"
#include "sdk/llm_providers/sse/logger.h"
#include "sdk/llm_providers/sse/tool_acc.h"
#include "sdk/llm_providers/stream_parser.h"

namespace kestrova::sdk {

using Result = std::expected<void, llm::LlmError>;

// Turns the body of a streamed chat-completions reply into stream events, chunk by chunk, as the
// bytes arrive: payloads are processed as soon as their line is complete.
//
// A reply is finished (held-back text flushed, tool calls sent, block closed, Done) by a "[DONE]"
// payload, and equally by a body that ends cleanly without one: some servers never send it, and
// dropping the collected tool calls would turn a tool request into an empty final answer. A chunk
// carrying a top-level "error" object (or "object": "error") ends the reply with an Error event.
class OpenAiSseProcessor {
  public:
    OpenAiSseProcessor(EventSink& sink, std::string model, llm::ReasoningFormat format,
                       std::unique_ptr<SseLog> log);
    ~OpenAiSseProcessor();
    OpenAiSseProcessor(const OpenAiSseProcessor&) = delete;
    OpenAiSseProcessor& operator=(const OpenAiSseProcessor&) = delete;

    // What the processor takes from one chunk (defined with the readers).
    struct ChunkView;

    // Feeds body bytes. False once the reply has ended; read no further then. A line longer
    // than the line reader's limit ends the reply with an Http error.
    bool on_chunk(std::string_view bytes);
    // The body ended without a read error.
    Result on_end();
    // Reading the body failed; `client_message` is the HTTP client's text.
    Result on_read_error(std::string client_message);

    bool ended() const { return result_.has_value(); }

    // Reads every chunk as a JSON value tree, skipping the fast reader (tests compare the two).
    void use_tree_reader_only();
    // The outcome, once ended.
    const std::optional<Result>& result() const { return result_; }

  private:
    // Handles the payloads the line reader has queued, until the reply ends.
    void handle_queued_payloads();
    void handle_payload(std::string payload);
    void apply(const ChunkView& chunk);
    void finish_reply();
    void fail(llm::LlmError error, std::string event_text);

    EventSink& sink_;
    std::string model_;
    std::unique_ptr<SseLog> log_;
    SseLineReader reader_;
    ReasoningParser reasoning_;
    ToolCallAccumulator tools_;
    StreamLifecycle lifecycle_;
    std::optional<llm::Usage> usage_;
    std::optional<Result> result_;
    struct FastReader;
    std::unique_ptr<FastReader> fast_;
};

// Runs a whole body given as chunks (tests, benchmarks, recorded replies).
Result process_openai_sse(std::span<const std::string_view> chunks, EventSink& sink,
                          std::string model, llm::ReasoningFormat format,
                          std::unique_ptr<SseLog> log = nullptr);

}  // namespace kestrova::sdk
