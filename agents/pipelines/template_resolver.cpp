#include "agents/pipelines/template_resolver.h"

namespace kestrova::agents {

namespace {

bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

}  // namespace

std::string resolve_templates(std::string_view text, const PipelineContext& context) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;  // text before this index is already in `out`
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t open = text.find('{', i);
        if (open == std::string_view::npos) break;
        std::size_t end = open + 1;
        while (end < text.size() && is_key_char(text[end])) ++end;
        if (end == open + 1 || end >= text.size() || text[end] != '}') {
            // No placeholder starts here. The key run stopped at a character that is not a key
            // character, so no placeholder can start inside it either: resume where it stopped
            // (a "{" there is tried next).
            i = end > open + 1 ? end : open + 1;
            continue;
        }
        const std::string_view key = text.substr(open + 1, end - open - 1);
        if (const auto* payload = context.find(key)) {
            out.append(text.substr(copied, open - copied));
            out.append(payload->text);
            copied = end + 1;
        }
        i = end + 1;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace kestrova::agents
