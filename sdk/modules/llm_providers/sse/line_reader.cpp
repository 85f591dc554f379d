#include "sdk/modules/llm_providers/sse/line_reader.h"

#include <cstring>

namespace kestrova_sdk::modules::llm_providers::sse::line_reader {

std::optional<std::string_view> SseLineReader::payload_of_line(std::string_view raw) {
    std::string_view line = kestrova_platform::text::trim_unicode(raw);
    if (line.size() <= 5) return std::nullopt;  // also drops a bare "data:" and blank lines
    if (line.starts_with("event:")) return std::nullopt;
    if (!line.starts_with("data:")) return std::nullopt;
    line.remove_prefix(5);
    if (line.starts_with(' ')) line.remove_prefix(1);
    return line;
}

void SseLineReader::feed(std::string_view chunk) {
    std::size_t scan_from = buffer_.size();
    buffer_ += decoder_.feed(chunk);
    drain_lines(scan_from);
}

void SseLineReader::finish() {
    std::size_t scan_from = buffer_.size();
    buffer_ += decoder_.finish();
    drain_lines(scan_from);
}

void SseLineReader::drain_lines(std::size_t scan_from) {
    // Only the newly appended text can hold a new line feed; earlier text was scanned already.
    std::size_t pos = scan_from < start_ ? start_ : scan_from;
    while (pos < buffer_.size()) {
        const void* hit = std::memchr(buffer_.data() + pos, '\n', buffer_.size() - pos);
        if (!hit) break;
        std::size_t lf = static_cast<const char*>(hit) - buffer_.data();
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

}  // namespace kestrova_sdk::modules::llm_providers::sse::line_reader
