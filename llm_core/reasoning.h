#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova::llm {

// How a model marks its reasoning in a streamed reply.
enum class ReasoningFormat {
    ThinkTags,         // "think_tags": reasoning sits between <think> and </think> in the text
    ReasoningContent,  // "reasoning_content": reasoning comes in its own delta member
    None,              // "none": all text is answer text
};

// The JSON word: "think_tags", "reasoning_content" or "none".
std::string_view to_word(ReasoningFormat format);

// The display name used by the raw stream log: "ThinkTags", "ReasoningContent" or "None".
std::string_view display_name(ReasoningFormat format);

// Reads one of the three words (case-sensitive). Any other word gives
// "unknown variant `{}`, expected one of `think_tags`, `reasoning_content`, `none`".
[[nodiscard]] std::expected<ReasoningFormat, std::string> parse_reasoning_format(
    std::string_view word);

// Reads a JSON value holding one of the three words; a non-string is a type error.
[[nodiscard]] std::expected<ReasoningFormat, std::string> reasoning_format_from_json(
    const nlohmann::json& value);

}  // namespace kestrova::llm
