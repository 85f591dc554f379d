#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text/text.h"

namespace kestrova_sdk::modules::llm_providers::sse::line_reader {

// Cuts a server-sent-event body into "data:" payloads. The body is decoded as one continuous
// UTF-8 stream (a character split between chunks comes out whole; invalid bytes become U+FFFD),
// cut at line feeds, and each line is trimmed of Unicode white space, so CRLF bodies read the
// same as LF ones. Lines of at most 5 bytes, "event:" lines, comments and other fields are
// dropped. A data line may or may not have the one space after "data:"; both forms are used.
// Only the unfinished last line is kept between chunks.
class SseLineReader {
  public:
    // Appends one body chunk and queues the payloads of the lines it completes.
    void feed(std::string_view chunk);
    // The body has ended: decodes any unfinished trailing bytes into the remainder.
    void finish();
    // The oldest queued payload, if any.
    std::optional<std::string> next_payload();
    // The unterminated text after the last line feed.
    std::string_view remainder() const { return std::string_view(buffer_).substr(start_); }

    // Applies the line rules to one line: its payload, or none when the line is dropped.
    static std::optional<std::string_view> payload_of_line(std::string_view line);

  private:
    void drain_lines(std::size_t scan_from);

    kestrova_platform::text::Utf8StreamDecoder decoder_;
    std::string buffer_;
    std::size_t start_ = 0;  // first byte not yet cut into a line
    std::deque<std::string> payloads_;
};

}  // namespace kestrova_sdk::modules::llm_providers::sse::line_reader
