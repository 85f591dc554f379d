#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace kestrova::sdk {

// Cuts a server-sent-event body into "data:" payloads. The body is decoded as one continuous
// UTF-8 stream (a character split between chunks comes out whole; invalid bytes become U+FFFD),
// cut at line feeds, and each line is trimmed of Unicode white space, so CRLF bodies read the
// same as LF ones. Lines of at most 5 bytes, "event:" lines, comments and other fields are
// dropped. A data line may or may not have the one space after "data:"; both forms are used.
// Only the unfinished last line is kept between chunks.
//
// A server that never sends a line feed would make that unfinished line grow without end, so
// one line may hold at most `max_line` bytes of decoded text. A line that grows beyond it
// makes the reader overlong: it drops what it holds and reads nothing more.
class SseLineReader {
  public:
    static constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

    explicit SseLineReader(std::size_t max_line = kMaxLineBytes) : max_line_(max_line) {}

    // Appends one body chunk and queues the payloads of the lines it completes.
    void feed(std::string_view chunk);
    // The body has ended: decodes any unfinished trailing bytes into the remainder.
    void finish();
    // The oldest queued payload, if any.
    std::optional<std::string> next_payload();
    // The unterminated text after the last line feed.
    std::string_view remainder() const { return std::string_view(buffer_).substr(start_); }

    // A line grew beyond the limit; payloads queued before it are still handed out.
    bool overlong() const { return overlong_; }
    std::size_t max_line() const { return max_line_; }
    // Bytes the reader holds for text not yet handed out: its line buffer and queued payloads.
    std::size_t bytes_held() const;

    // Applies the line rules to one line: its payload, or none when the line is dropped.
    static std::optional<std::string_view> payload_of_line(std::string_view line);

  private:
    void append(std::string text);
    void grow_for(std::size_t extra);
    void drain_lines(std::size_t scan_from);
    void give_up();

    std::size_t max_line_;
    bool overlong_ = false;

    platform::text::Utf8StreamDecoder decoder_;
    std::string buffer_;
    std::size_t start_ = 0;  // first byte not yet cut into a line
    std::deque<std::string> payloads_;
};

}  // namespace kestrova::sdk
