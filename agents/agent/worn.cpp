/*
 * Puts a memory's text block in front of a conversation or a system prompt, and wraps an agent run
 * between fetching that block and recording the outcome. run_input asks the memory for a block,
 * passes it on in the input's memory_block, and after a successful inner run hands the memory the
 * prompt, the answer and one folded line per tool result. wear_block and worn_system_prompt do the
 * same joining for a message list and for a plain string, and share one test for a blank block.
 * Tool output is cut by decoded UTF-8 character, not by byte.
 */
#include "agents/agent/worn.h"

#include <chrono>

#include <fmt/format.h>

#include "agents/callbacks/callback_events.h"
#include "platform/text.h"
#include "platform/time.h"

namespace kestrova::agents {

namespace {

bool is_blank(const std::optional<std::string>& block) {
    return !block || platform::text::trim_unicode(*block).empty();
}

// Without trailing Unicode white space (leading white space stays).
std::string_view trim_end(std::string_view s) {
    // The pointer arithmetic below relies on the trimmed view pointing into s: the distance
    // between the two starts is the leading white space to keep. For "  B \n" the core is "B" at
    // offset 2, so the result is the first 2 + 1 = 3 bytes.
    std::string_view core = platform::text::trim_unicode(s);
    if (core.empty()) return s.substr(0, 0);
    return s.substr(0, static_cast<std::size_t>(core.data() - s.data()) + core.size());
}

// Decodes one UTF-8 scalar at s[i]; invalid bytes count as one U+FFFD each.
char32_t next_scalar(std::string_view s, std::size_t& i) {
    auto byte = static_cast<unsigned char>(s[i]);
    int len = byte < 0x80           ? 1
              : (byte >> 5) == 0x6  ? 2
              : (byte >> 4) == 0xE  ? 3
              : (byte >> 3) == 0x1E ? 4
                                    : 0;
    // The lead byte merely promises a length, so the whole sequence must fit and validate. On
    // failure one byte is skipped, which lets a good character right after a bad byte still be
    // read.
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size() ||
        !platform::text::is_valid_utf8(s.substr(i, static_cast<std::size_t>(len)))) {
        ++i;
        return 0xFFFD;
    }
    // The mask keeps the lead byte's payload bits. For 0xC3 0xA9 it is 0x7F >> 2 = 0x1F, leaving
    // 0x03; the next line shifts that by 6 and adds 0x29, giving U+00E9.
    char32_t c = len == 1 ? byte : byte & (0x7F >> len);
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<std::size_t>(len);
    return c;
}

}  // namespace

std::optional<std::vector<llm::ChatMessage>> wear_block(
    const std::vector<llm::ChatMessage>& messages, const std::optional<std::string>& block) {
    if (is_blank(block)) return std::nullopt;
    std::vector<llm::ChatMessage> out = messages;
    // The empty test has to come first because front() needs an element. A system message further
    // down the list does not count: a new one is still put in front.
    if (out.empty() || out.front().role != llm::Role::System) {
        out.insert(out.begin(), llm::ChatMessage::system(std::string(trim_end(*block))));
        return out;
    }
    llm::ChatMessage& first = out.front();
    if (first.content.is_string()) {
        first.content = *block + first.content.get<std::string>();
    } else {
        // Content that is not a string, such as an array of parts, cannot be concatenated, so the
        // block takes its place.
        first.content = *block;
    }
    return out;
}

std::string worn_system_prompt(const std::optional<std::string>& block, std::string_view base) {
    if (is_blank(block)) return std::string(base);
    if (base.empty()) return std::string(trim_end(*block));
    return *block + std::string(base);
}

std::string tool_trail_line(const ToolResultEntry& entry) {
    // Fold runs of white space into single spaces, counting scalars as we go.
    std::string compact;
    std::size_t scalars = 0;
    bool truncated = false;
    bool pending_space = false;
    std::string_view output = entry.output;
    for (std::size_t i = 0; i < output.size();) {
        std::size_t start = i;
        char32_t c = next_scalar(output, i);
        if (platform::text::is_unicode_whitespace(c)) {
            // The space is only noted here and written once another character follows. Trailing
            // white space therefore neither appears nor causes a cut, and leading white space is
            // dropped because compact is still empty.
            pending_space = !compact.empty();
            continue;
        }
        if (pending_space) {
            // A folded space counts towards the 300 as well. Checking before it is written keeps a
            // full line from ending in a space ahead of the ellipsis.
            if (scalars == 300) {
                truncated = true;
                break;
            }
            compact += ' ';
            ++scalars;
            pending_space = false;
        }
        // Checked again because the space just written may have been the 300th character.
        if (scalars == 300) {
            truncated = true;
            break;
        }
        // next_scalar gives U+FFFD both for a bad byte and for a real U+FFFD in the text;
        // comparing the source bytes tells them apart. Bad bytes are replaced so that the line
        // stays valid UTF-8.
        if (c == 0xFFFD && output.substr(start, i - start) != platform::text::kReplacement) {
            compact += platform::text::kReplacement;
        } else {
            compact.append(output.substr(start, i - start));
        }
        ++scalars;
    }
    if (truncated) compact += "\u2026";
    return fmt::format("\u2190 {}{}: {}", entry.tool_name, entry.success ? "" : " (failed)",
                       compact);
}

WornAgent::WornAgent(std::shared_ptr<BaseAgent> inner, std::string name,
                     std::shared_ptr<MemoryWear> memory_wear, CallbackManager callbacks)
    : inner_(std::move(inner)),
      name_(std::move(name)),
      memory_wear_(std::move(memory_wear)),
      callbacks_(std::move(callbacks)) {}

std::expected<AgentResult, AgentError> WornAgent::run_input(AgentInput input,
                                                            std::stop_token stop) {
    if (stop.stop_requested()) return std::unexpected(AgentError::cancelled());
    // Taken before dress, which may block, so the reported duration includes the wait for the
    // memory.
    const auto start = std::chrono::steady_clock::now();
    auto block = memory_wear_->dress(name_, input.text);
    if (!block) {
        std::string text = fmt::format("memory could not be put on: {}", block.error().message());
        // The inner agent does not run on this path and so cannot report the failure; the event is
        // sent here under its id and name.
        callbacks_.emit(CallbackEvent::AgentError{node_of(inner_->id()), "agent", inner_->name(),
                                                  text, platform::time::millis_since(start)},
                        stop);
        return std::unexpected(AgentError::other(std::move(text)));
    }
    // The prompt is copied now because input is moved into the inner run, yet the record needs the
    // text afterwards.
    std::string prompt = input.text;
    input.memory_block = std::move(*block);
    auto result = inner_->run_input(std::move(input), stop);
    // A failed run leaves no record in the memory, and its error goes to the caller unchanged.
    if (!result) return result;

    WornCall call;
    call.prompt = std::move(prompt);
    call.answer = result->payload.text;
    for (const auto& entry : result->payload.tool_results)
        call.tool_trail.push_back(tool_trail_line(entry));
    memory_wear_->record(name_, std::move(call));
    return result;
}

}  // namespace kestrova::agents
