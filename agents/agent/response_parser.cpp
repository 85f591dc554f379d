/*
 * Turns reply text into content and a stop mark in up to two attempts. parse first cleans the
 * whole text and reads it as JSON; if that fails, it tries the stretch from the first opening
 * brace to the last closing one. read accepts an object or a short array, and when neither attempt
 * works the original text comes back untouched with no stop mark.
 */
#include "agents/agent/response_parser.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace kestrova::agents {

namespace {

using Json = nlohmann::json;

// Strips one code fence and the space around and inside it. The longer opening is tested first,
// since the shorter one also matches it and would leave "json" behind.
std::string_view clean(std::string_view s) {
    s = platform::text::trim_unicode(s);
    if (s.starts_with("```json")) {
        s.remove_prefix(7);
    } else if (s.starts_with("```")) {
        s.remove_prefix(3);
    }
    if (s.ends_with("```")) s.remove_suffix(3);
    return platform::text::trim_unicode(s);
}

// Reads one answer value. A repeated "content" or "is_stop" member of the
// answer object makes it unreadable (a plain JSON reader would silently keep
// the last one); repeats of other members, at any depth, do not matter.
std::optional<ParsedResponse> read(std::string_view text) {
    int content_seen = 0;
    int is_stop_seen = 0;
    bool top_is_object = false;
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth == 0 && event == Json::parse_event_t::object_start) top_is_object = true;
        // Members of the answer object arrive at depth 1 and those of nested objects deeper, so
        // only the former are counted.
        if (top_is_object && depth == 1 && event == Json::parse_event_t::key &&
            parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (key == "content") ++content_seen;
            if (key == "is_stop") ++is_stop_seen;
        }
        return true;
    };
    Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;

    if (value.is_object()) {
        if (content_seen != 1 || is_stop_seen > 1) return std::nullopt;
        auto content = value.find("content");
        if (content == value.end() || !content->is_string()) return std::nullopt;
        // An answer without a mark counts as a stop; a mark that is not a boolean, null included,
        // rejects the whole answer.
        bool is_stop = true;
        if (auto stop = value.find("is_stop"); stop != value.end()) {
            if (!stop->is_boolean()) return std::nullopt;
            is_stop = stop->get<bool>();
        }
        return ParsedResponse{content->get<std::string>(), is_stop};
    }
    if (value.is_array()) {
        // Takes [text] or [text, mark]; a third element rejects it.
        if (value.empty() || value.size() > 2 || !value[0].is_string()) return std::nullopt;
        bool is_stop = true;
        if (value.size() == 2) {
            if (!value[1].is_boolean()) return std::nullopt;
            is_stop = value[1].get<bool>();
        }
        return ParsedResponse{value[0].get<std::string>(), is_stop};
    }
    return std::nullopt;
}

}  // namespace

ParsedResponse parse(std::string_view text) {
    if (auto parsed = read(clean(text))) return *parsed;
    auto open = text.find('{');
    auto close = text.rfind('}');
    // "} before {" has its opening brace at 9 and its closing one at 0, so no slice is taken.
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
        if (auto parsed = read(clean(text.substr(open, close - open + 1)))) return *parsed;
    }
    return ParsedResponse{std::string(text), false};
}

}  // namespace kestrova::agents
