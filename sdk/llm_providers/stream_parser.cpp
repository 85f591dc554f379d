/*
 * Turns the deltas of one streamed reply into typed fragments and sends the start and end events
 * of its blocks. ReasoningParser picks the path by format: separate members are emitted at once,
 * while tagged content goes through ThinkTagParser, which keeps its buffer and inside state
 * between calls. Deltas must therefore arrive in order, with flush after the last to get the held
 * tail. StreamLifecycle stands apart and tracks only the open block.
 */
#include "sdk/llm_providers/stream_parser.h"

#include "platform/text.h"

namespace kestrova::sdk {

namespace {

constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";

bool ends_with(const std::string& s, std::string_view tail) {
    // The subtraction is unsigned and would wrap for a string shorter than the tail, so size is
    // checked first.
    return s.size() >= tail.size() && std::string_view(s).substr(s.size() - tail.size()) == tail;
}

llm::StreamType current_kind(bool inside) {
    return inside ? llm::StreamType::Reasoning : llm::StreamType::Text;
}

// Length in bytes of the UTF-8 sequence that starts with `lead` (1 for anything unexpected).
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

}  // namespace

std::vector<Fragment> ThinkTagParser::feed(std::string_view text) {
    std::vector<Fragment> out;
    // Walk character by character: a tag is only ever recognised at the end of the buffer, so a
    // tag split across deltas completes as soon as its last character arrives.
    std::size_t i = 0;
    while (i < text.size()) {
        // The clamp covers a character cut off by the end of the delta. Its remaining bytes come
        // with the next delta, count as one-byte steps and rejoin it in the buffer.
        std::size_t n =
            std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
        buffer_.append(text.substr(i, n));
        i += n;
        // Checked in both states, so a repeated opening tag inside reasoning is swallowed too. The
        // text before it is emitted before inside_ changes, because current_kind reads the old
        // state.
        if (ends_with(buffer_, kOpenTag)) {
            std::size_t before = buffer_.size() - kOpenTag.size();
            if (before > 0) out.push_back({buffer_.substr(0, before), current_kind(inside_)});
            inside_ = true;
            buffer_.clear();
        } else if (inside_ && ends_with(buffer_, kCloseTag)) {
            std::size_t before = buffer_.size() - kCloseTag.size();
            inside_ = false;
            if (before > 0) out.push_back({buffer_.substr(0, before), llm::StreamType::Reasoning});
            buffer_.clear();
        }
    }
    // Hold back as many bytes as the longest tag that could be forming, never cutting a character.
    std::size_t hold = inside_ ? kCloseTag.size() : kOpenTag.size();
    if (buffer_.size() > hold) {
        // Inside, ten ASCII bytes with a hold of 8 give a cut at 2. Moving back to a character
        // start can bring the cut to 0; then nothing is emitted and everything stays buffered.
        std::size_t cut = platform::text::floor_char_boundary(buffer_, buffer_.size() - hold);
        if (cut > 0) {
            out.push_back({buffer_.substr(0, cut), current_kind(inside_)});
            buffer_.erase(0, cut);
        }
    }
    return out;
}

std::optional<Fragment> ThinkTagParser::flush() {
    if (buffer_.empty()) return std::nullopt;
    Fragment f{std::move(buffer_), current_kind(inside_)};
    // A moved-from string has an unspecified value, hence the explicit clear. inside_ stays, so
    // later text continues in the same kind.
    buffer_.clear();
    return f;
}

std::vector<Fragment> ReasoningParser::process_delta(const nlohmann::json& delta) {
    DeltaText text;
    if (delta.is_object()) {
        // The views point into the strings of delta without copying, so they hold only while delta
        // lives unchanged.
        auto string_member = [&](const char* key) -> std::optional<std::string_view> {
            auto it = delta.find(key);
            if (it == delta.end() || !it->is_string()) return std::nullopt;
            return std::string_view(it->get_ref<const std::string&>());
        };
        text.content = string_member("content");
        text.reasoning_content = string_member("reasoning_content");
        text.reasoning = string_member("reasoning");
    }
    return process_delta(text);
}

std::vector<Fragment> ReasoningParser::process_delta(const DeltaText& delta) {
    std::vector<Fragment> out;
    const auto& content = delta.content;
    switch (format_) {
        case llm::ReasoningFormat::ThinkTags:
            if (content) out = tags_.feed(*content);
            break;
        case llm::ReasoningFormat::ReasoningContent: {
            // An empty "reasoning_content" still wins over "reasoning".
            const auto& reasoning =
                delta.reasoning_content ? delta.reasoning_content : delta.reasoning;
            if (reasoning && !reasoning->empty())
                out.push_back({std::string(*reasoning), llm::StreamType::Reasoning});
            if (content && !content->empty())
                out.push_back({std::string(*content), llm::StreamType::Text});
            break;
        }
        case llm::ReasoningFormat::None:
            if (content && !content->empty())
                out.push_back({std::string(*content), llm::StreamType::Text});
            break;
    }
    return out;
}

std::optional<Fragment> ReasoningParser::flush() {
    if (format_ != llm::ReasoningFormat::ThinkTags) return std::nullopt;
    return tags_.flush();
}

void StreamLifecycle::ensure_started(EventSink& sink, llm::StreamType kind) {
    // An empty optional equals no kind, so the first call falls through and opens a block without
    // ending one.
    if (open_ == kind) return;
    if (open_) sink.send(llm::StreamEvent::BlockEnd{*open_});
    sink.send(llm::StreamEvent::BlockStart{kind});
    open_ = kind;
}

void StreamLifecycle::finish(EventSink& sink, std::optional<llm::Usage> usage, std::string model) {
    // With no block open, Done is the only event sent.
    if (open_) {
        sink.send(llm::StreamEvent::BlockEnd{*open_});
        open_.reset();
    }
    sink.send(llm::StreamEvent::Done{std::move(usage), std::move(model)});
}

}  // namespace kestrova::sdk
