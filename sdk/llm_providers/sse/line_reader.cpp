#include "sdk/llm_providers/sse/line_reader.h"

#include <algorithm>
#include <cstring>

namespace kestrova::sdk {

std::optional<std::string_view> SseLineReader::payload_of_line(std::string_view raw) {
    std::string_view line = platform::text::trim_unicode(raw);
    if (line.size() <= 5) return std::nullopt;  // also drops a bare "data:" and blank lines
    if (line.starts_with("event:")) return std::nullopt;
    if (!line.starts_with("data:")) return std::nullopt;
    line.remove_prefix(5);
    if (line.starts_with(' ')) line.remove_prefix(1);
    return line;
}

void SseLineReader::feed(std::string_view chunk) {
    if (overlong_) return;
    append(decoder_.feed(chunk));
}

void SseLineReader::finish() {
    if (overlong_) return;
    append(decoder_.finish());
}

void SseLineReader::append(std::string text) {
    // The unfinished line goes on up to the first line feed of the new text. It is measured
    // before it is stored, so a line that never ends costs at most the limit, not its length.
    const std::size_t pending = buffer_.size() - start_;
    const std::size_t first_lf = text.find('\n');
    const std::size_t continued = first_lf == std::string::npos ? text.size() : first_lf;
    if (continued > max_line_ - std::min(pending, max_line_)) {
        give_up();
        return;
    }
    if (buffer_.size() + text.size() > buffer_.capacity()) grow_for(text.size());
    const std::size_t scan_from = buffer_.size();
    buffer_ += text;
    drain_lines(scan_from);
    // What is left after the last line feed came from this text alone.
    if (!overlong_ && buffer_.size() - start_ > max_line_) give_up();
}

void SseLineReader::grow_for(std::size_t extra) {
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    const std::size_t needed = buffer_.size() + extra;
    if (needed <= buffer_.capacity()) return;
    // The buffer never needs more than the limit plus what one chunk adds. Plain doubling would
    // let a line just under the limit take twice its size, and growing past half of that ceiling
    // copies more than the line holds, so the step that would pass half goes straight to it.
    const std::size_t ceiling = std::max(needed, max_line_ + extra);
    std::size_t grown = std::max(needed, buffer_.capacity() * 2);
    if (grown > ceiling / 2) grown = ceiling;
    buffer_.reserve(grown);
}

void SseLineReader::give_up() {
    overlong_ = true;
    std::string().swap(buffer_);
    start_ = 0;
}

std::size_t SseLineReader::bytes_held() const {
    std::size_t held = buffer_.capacity();
    for (const auto& p : payloads_) held += p.capacity();
    return held;
}

void SseLineReader::drain_lines(std::size_t scan_from) {
    // Only the newly appended text can hold a new line feed; earlier text was scanned already.
    std::size_t pos = scan_from < start_ ? start_ : scan_from;
    while (pos < buffer_.size()) {
        const void* hit = std::memchr(buffer_.data() + pos, '\n', buffer_.size() - pos);
        if (!hit) break;
        std::size_t lf = static_cast<const char*>(hit) - buffer_.data();
        if (lf - start_ > max_line_) {
            // Only a chunk larger than the limit can hold a whole line this long.
            give_up();
            return;
        }
        std::string_view line(buffer_.data() + start_, lf - start_);
        if (auto payload = payload_of_line(line)) payloads_.emplace_back(*payload);
        start_ = lf + 1;
        pos = start_;
    }
    // Drop consumed text once it outweighs what is left, so the buffer stays near one line.
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
}

std::optional<std::string> SseLineReader::next_payload() {
    if (payloads_.empty()) return std::nullopt;
    std::string p = std::move(payloads_.front());
    payloads_.pop_front();
    return p;
}

}  // namespace kestrova::sdk
