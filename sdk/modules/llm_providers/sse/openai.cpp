/*
 * Turns the streamed body of a chat reply into events on a sink and one final result. Body chunks
 * pass through the line reader, and each payload it yields is handled in order: text fragments go
 * out at once, while tool-call pieces are gathered until the reply finishes. The result doubles as
 * the end mark, so nothing is handled once a finished reply or a failure has set it. A caller
 * feeds chunks until told to stop, and reports the end of the body or a read error if that comes
 * first.
 */
#include "sdk/modules/llm_providers/sse/openai.h"

#include "platform/text/text.h"
#include "sdk/modules/llm_providers/sse/usage.h"

namespace kestrova_sdk::modules::llm_providers::sse::openai {

using Json = nlohmann::json;
using kestrova_llm_core::types::StreamEvent;

OpenAiSseProcessor::OpenAiSseProcessor(stream_parser::EventSink& sink, std::string model,
                                       kestrova_llm_core::reasoning::ReasoningFormat format,
                                       std::unique_ptr<logger::SseLog> log)
    : sink_(sink), model_(std::move(model)), log_(std::move(log)), reasoning_(format) {}

bool OpenAiSseProcessor::on_chunk(std::string_view bytes) {
  if (ended()) return false;
  reader_.feed(bytes);
  // The end is checked before each payload because one chunk can carry "[DONE]" or an error
  // followed by more lines; those later payloads stay queued and are never handled.
  while (!ended()) {
    auto payload = reader_.next_payload();
    if (!payload) break;
    handle_payload(std::move(*payload));
  }
  return !ended();
}

Result OpenAiSseProcessor::on_end() {
  if (ended()) return *result_;
  reader_.finish();  // trailing bytes of a cut character decode to U+FFFD in the remainder
  while (!ended()) {
    auto payload = reader_.next_payload();
    if (!payload) break;
    handle_payload(std::move(*payload));
  }
  if (!ended()) {
    // A body may stop right after "data: [DONE]" with no line feed, so that text never becomes a
    // queued payload. It is cut by the same line rules here and logged directly, since it does not
    // go through handle_payload.
    std::string_view rest = kestrova_platform::text::trim_unicode(reader_.remainder());
    auto payload = line_reader::SseLineReader::payload_of_line(rest);
    if (payload && *payload == "[DONE]") {
      if (log_) log_->write_payload(*payload);
    }
    // Any other unterminated remainder is an unfinished event and is discarded, as event-stream
    // readers do; the reply itself is finished like one that ended with "[DONE]".
    finish_reply();
  }
  return *result_;
}

Result OpenAiSseProcessor::on_read_error(std::string client_message) {
  if (ended()) return *result_;
  LlmError error = LlmError::http(std::move(client_message));
  fail(error, error.to_string());
  return *result_;
}

// Sends the error event and stores the error without flushing reasoning_ or tools_, so tool calls
// gathered so far are not sent after a failure.
void OpenAiSseProcessor::fail(LlmError error, std::string event_text) {
  sink_.send(StreamEvent::Error{std::move(event_text)});
  if (log_) log_->close();
  result_ = std::unexpected(std::move(error));
}

// The order matters to the sink: leftover text first, then the gathered tool calls, then the
// closing events with usage and model. Setting result_ is what makes later calls return early.
void OpenAiSseProcessor::finish_reply() {
  if (auto rest = reasoning_.flush()) {
    lifecycle_.ensure_started(sink_, rest->kind);
    sink_.send(StreamEvent::Delta{std::move(rest->text), rest->kind});
  }
  tools_.emit_all(sink_);
  lifecycle_.finish(sink_, usage_, model_);
  if (log_) log_->close();
  result_ = Result{};
}

void OpenAiSseProcessor::handle_payload(std::string payload) {
  if (log_) log_->write_payload(payload);
  if (payload == "[DONE]") {
    finish_reply();
    return;
  }
  // With exceptions off, malformed JSON comes back as a discarded value, so one bad payload is
  // skipped and the stream goes on.
  Json chunk = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (chunk.is_discarded() || !chunk.is_object()) return;

  // Routers report an upstream failure in the middle of a stream as an error chunk; treating it
  // as noise would end the reply as a success with partial text.
  const Json* error_body = nullptr;
  // Two shapes count as errors: {"error":{"message":"busy"}} points error_body at the inner
  // object, and {"object":"error","message":"busy"} points it at the whole chunk. A null "error"
  // member matches neither.
  if (auto e = chunk.find("error"); e != chunk.end() && e->is_object()) {
    error_body = &*e;
  } else if (auto o = chunk.find("object"); o != chunk.end() && o->is_string() && *o == "error") {
    error_body = &chunk;
  }
  if (error_body) {
    std::string text;
    if (auto m = error_body->find("message"); m != error_body->end() && m->is_string()) {
      text = m->get<std::string>();
    } else {
      // Without a string message the whole error body becomes the text; the replace handler keeps
      // dump from throwing on invalid UTF-8.
      text = error_body->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    fail(LlmError::other(text), text);
    return;
  }

  // Read before the choices, so a chunk with an empty choices list still delivers its usage. A
  // null "usage" is passed over, and once a value is held later ones are ignored.
  if (!usage_) {
    if (auto u = chunk.find("usage"); u != chunk.end() && u->is_object()) usage_ = usage::parse_openai_usage(*u);
  }

  static const Json kNull;
  const Json* delta = &kNull;
  if (auto choices = chunk.find("choices"); choices != chunk.end() && choices->is_array() && !choices->empty()) {
    const Json& first = (*choices)[0];
    if (first.is_object()) {
      if (auto d = first.find("delta"); d != first.end()) delta = &*d;
    }
  }
  if (delta->is_object()) {
    // Some servers send "tool_calls": [] with every text delta; only a non-empty list diverts.
    if (auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array() && !calls->empty()) {
      // Pieces are only gathered here; finish_reply sends the whole calls.
      tools_.accumulate(*calls);
      return;
    }
  }
  for (stream_parser::Fragment& f : reasoning_.process_delta(*delta)) {
    lifecycle_.ensure_started(sink_, f.kind);
    sink_.send(StreamEvent::Delta{std::move(f.text), f.kind});
  }
}

Result process_openai_sse(std::span<const std::string_view> chunks, stream_parser::EventSink& sink,
                          std::string model, kestrova_llm_core::reasoning::ReasoningFormat format,
                          std::unique_ptr<logger::SseLog> log) {
  OpenAiSseProcessor processor(sink, std::move(model), format, std::move(log));
  for (std::string_view chunk : chunks) {
    // A false return means the reply has ended, so the remaining chunks are left unread and on_end
    // is not needed.
    if (!processor.on_chunk(chunk)) return *processor.result();
  }
  return processor.on_end();
}

}  // namespace kestrova_sdk::modules::llm_providers::sse::openai
