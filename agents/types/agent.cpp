/*
 * Reads settings words and tool entries into typed values, and builds the JSON and text forms of
 * an agent's input and output. Reading a word cannot fail, since an unknown one is kept as a
 * string and only local_format replaces it with a default. Reading a tool entry can fail, and the
 * list reader hands on the error of the single-entry reader. The payload's JSON is assembled from
 * the overloads for its elements, while to_content builds its own picture parts because they nest
 * the address one level deeper.
 */
#include "agents/types/agent.h"

#include <string_view>

#include "platform/result.h"
#include "platform/text.h"
#include "platform/uuid.h"

namespace kestrova::agents {

std::string default_reasoning_format() {
    return "none";
}

std::string default_delta_type() {
    return "message";
}

std::string_view to_word(DeltaType type) {
    switch (type) {
        case DeltaType::Reasoning:
            return "reasoning";
        case DeltaType::Message:
            break;
    }
    // A value outside the enum also ends here, so each path returns a word.
    return "message";
}

template <>
ReasoningFormatSetting ReasoningFormatSetting::parse(std::string_view word) {
    auto known = llm::parse_reasoning_format(word);
    if (known) return ReasoningFormatSetting(*known);
    return ReasoningFormatSetting(std::string(word));
}

template <>
DeltaTypeSetting DeltaTypeSetting::parse(std::string_view word) {
    // Comparing through to_word keeps reading and writing on the same spelling. A new enumerator
    // must be added to this list too, or its word is kept as an unknown string.
    for (DeltaType type : {DeltaType::Message, DeltaType::Reasoning}) {
        if (word == to_word(type)) return DeltaTypeSetting(type);
    }
    return DeltaTypeSetting(std::string(word));
}

llm::ReasoningFormat local_format(const ReasoningFormatSetting& setting) {
    return setting.known().value_or(llm::ReasoningFormat::None);
}

AgentConfig::AgentConfig() : id(AgentId(platform::uuid::new_v4())) {}

std::vector<std::string> ToolEntry::ids(const std::vector<ToolEntry>& entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& entry : entries) out.push_back(entry.id);
    return out;
}

std::expected<ToolEntry, std::string> ToolEntry::from_json(const Json& value) {
    if (value.is_string()) return ToolEntry{value.get<std::string>(), std::nullopt};
    if (value.is_object()) {
        auto id = value.find("id");
        if (id == value.end() || !id->is_string()) {
            return std::unexpected(std::string("ToolEntry object must have 'id' string field"));
        }
        ToolEntry entry{id->get<std::string>(), std::nullopt};
        if (auto config = value.find("config"); config != value.end()) entry.config = *config;
        return entry;
    }
    return std::unexpected(std::string("ToolEntry must be a string or object"));
}

std::expected<std::vector<ToolEntry>, std::string> ToolEntry::list_from_json(const Json& value) {
    if (!value.is_array()) {
        return std::unexpected(std::string("invalid type: expected a sequence of tool entries"));
    }
    std::vector<ToolEntry> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        auto entry = from_json(element);
        // The first bad element ends the reading: entries collected so far are dropped, and the
        // error does not say which position failed.
        KESTROVA_FORWARD_ERROR(entry);
        out.push_back(std::move(*entry));
    }
    return out;
}

Json AgentInput::to_content() const {
    // Without pictures even an empty text stays a JSON string, "", and does not become an empty
    // list.
    if (images.empty()) return Json(text);
    Json parts = Json::array();
    // Only a text of length zero is left out; "  " still becomes a text part, untrimmed.
    if (!text.empty()) parts.push_back(Json{{"type", "text"}, {"text", text}});
    for (const auto& image : images) {
        Json inner{{"url", image.url}};
        if (image.detail) inner["detail"] = *image.detail;
        parts.push_back(Json{{"type", "image_url"}, {"image_url", std::move(inner)}});
    }
    return parts;
}

std::string AgentPayload::get_content() const {
    // The trimmed view points into this payload's text, so it is copied into a new string before
    // it is returned.
    std::string_view trimmed = platform::text::trim_unicode(text);
    if (!trimmed.empty()) return std::string(trimmed);
    std::string joined;
    bool first = true;
    for (const auto& result : tool_results) {
        // Trimming only decides whether an output is blank; the output itself is joined as it is.
        // Successful outputs "A", " \n" and "C\n" therefore give "A\n\nC\n".
        if (!result.success || platform::text::trim_unicode(result.output).empty()) continue;
        if (!first) joined += "\n\n";
        joined += result.output;
        first = false;
    }
    return joined;
}

Json to_json(const ImageRef& image) {
    Json out{{"url", image.url}};
    if (image.detail) out["detail"] = *image.detail;
    return out;
}

Json to_json(const ToolResultEntry& entry) {
    return Json{{"tool_id", entry.tool_id},
                {"tool_name", entry.tool_name},
                {"output", entry.output},
                {"success", entry.success}};
}

Json to_json(const AgentPayload& payload) {
    // Unlike the two lists below, the text is written even when it is empty.
    Json out{{"text", payload.text}};
    if (!payload.tool_results.empty()) {
        Json list = Json::array();
        for (const auto& entry : payload.tool_results) list.push_back(to_json(entry));
        out["tool_results"] = std::move(list);
    }
    if (!payload.images.empty()) {
        Json list = Json::array();
        for (const auto& image : payload.images) list.push_back(to_json(image));
        out["images"] = std::move(list);
    }
    return out;
}

}  // namespace kestrova::agents
