/*
 * Converts reasoning formats to and from text. There are two spellings: the lower-case JSON word,
 * which can be parsed back, and the display name, which the parser rejects. The JSON reader checks
 * the type and then leaves the word to the plain parser.
 */
#include "llm_core/reasoning.h"

#include <fmt/format.h>

#include "platform/json_read.h"

namespace kestrova::llm {

std::string_view to_word(ReasoningFormat format) {
    switch (format) {
        case ReasoningFormat::ThinkTags:
            return "think_tags";
        case ReasoningFormat::ReasoningContent:
            return "reasoning_content";
        case ReasoningFormat::None:
            break;
    }
    return "none";
}

std::string_view display_name(ReasoningFormat format) {
    switch (format) {
        case ReasoningFormat::ThinkTags:
            return "ThinkTags";
        case ReasoningFormat::ReasoningContent:
            return "ReasoningContent";
        case ReasoningFormat::None:
            break;
    }
    return "None";
}

std::expected<ReasoningFormat, std::string> parse_reasoning_format(std::string_view word) {
    if (word == "think_tags") return ReasoningFormat::ThinkTags;
    if (word == "reasoning_content") return ReasoningFormat::ReasoningContent;
    if (word == "none") return ReasoningFormat::None;
    // The list feeds the error text only, so a new word must be added both here and to the
    // comparisons above.
    return std::unexpected(
        platform::json::unknown_variant(word, {"think_tags", "reasoning_content", "none"}));
}

std::expected<ReasoningFormat, std::string> reasoning_format_from_json(
    const nlohmann::json& value) {
    // This check must come first, because taking a string reference from another JSON type throws.
    if (!value.is_string()) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected a reasoning format word", value.type_name()));
    }
    return parse_reasoning_format(value.get_ref<const std::string&>());
}

}  // namespace kestrova::llm
