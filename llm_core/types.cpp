/*
 * Builds chat messages, writes messages and usage as JSON, reads tool calls back from JSON, and
 * renders stream events for logs. Writers nest from the outside in: a message writes its tool
 * calls, and each call writes its function. Readers follow the same path and return the first
 * problem as text, so a caller gets either a complete tool call or an error. Parsing from text
 * adds a strict JSON parse in front of the same readers.
 */
#include "llm_core/types.h"

#include <vector>

#include <fmt/format.h>

#include "platform/json.h"
#include "platform/json_read.h"
#include "platform/result.h"

namespace kestrova::llm {

std::string_view to_word(Role role) {
    switch (role) {
        case Role::System:
            return "system";
        case Role::User:
            return "user";
        case Role::Assistant:
            return "assistant";
        case Role::Tool:
            break;
    }
    return "tool";
}

std::string_view to_string(StreamType kind) {
    switch (kind) {
        case StreamType::System:
            return "System";
        case StreamType::Reasoning:
            return "Reasoning";
        case StreamType::Text:
            break;
    }
    return "Text";
}

// The text becomes a JSON string and is not parsed, so "[1]" stays three characters of text. The
// other factories do the same.
ChatMessage ChatMessage::system(std::string text) {
    return {Role::System, Json(std::move(text)), {}, {}};
}
ChatMessage ChatMessage::user(std::string text) {
    return {Role::User, Json(std::move(text)), {}, {}};
}
ChatMessage ChatMessage::assistant(std::string text) {
    return {Role::Assistant, Json(std::move(text)), {}, {}};
}
// The only factory that fills tool_call_id, which links the result to the call it answers.
ChatMessage ChatMessage::tool(std::string call_id, std::string text) {
    return {Role::Tool, Json(std::move(text)), {}, std::move(call_id)};
}

namespace {

// Quotes and escapes the text on one line, so a line break shows as \n. Invalid UTF-8 is replaced;
// the default handler would throw, and a log line must not fail on a bad byte.
std::string json_quoted(std::string_view text) {
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// The visitor needs an overload for each event type; a new alternative in the variant does not
// compile until it is handled here.
std::string describe(const StreamEvent& event) {
    struct Visitor {
        std::string operator()(const StreamEvent::BlockStart& e) const {
            return fmt::format("BlockStart({})", to_string(e.kind));
        }
        std::string operator()(const StreamEvent::Delta& e) const {
            return fmt::format("Delta({}, {})", to_string(e.kind), json_quoted(e.text));
        }
        std::string operator()(const StreamEvent::BlockEnd& e) const {
            return fmt::format("BlockEnd({})", to_string(e.kind));
        }
        std::string operator()(const StreamEvent::ToolCall& e) const {
            return fmt::format("ToolCall({}, {}, {})", json_quoted(e.name),
                               json_quoted(e.arguments),
                               e.id ? json_quoted(*e.id) : std::string("none"));
        }
        std::string operator()(const StreamEvent::Done& e) const {
            // Without usage the event reads Done(none, "m"). With 3 input and 5 output tokens it
            // reads Done({"input_tokens":3,"output_tokens":5}, "m").
            std::string usage = "none";
            if (e.usage) {
                Json j;
                to_json(j, *e.usage);
                usage = j.dump();
            }
            return fmt::format("Done({}, {})", usage, json_quoted(e.model));
        }
        std::string operator()(const StreamEvent::Error& e) const {
            return fmt::format("Error({})", json_quoted(e.text));
        }
    };
    return std::visit(Visitor{}, event.value);
}

void to_json(Json& j, Role role) {
    j = std::string(to_word(role));
}

// The arguments are written as a JSON string, not as a nested object: {"a":1} goes out as
// "{\"a\":1}".
void to_json(Json& j, const ToolCallFunction& f) {
    j = Json::object();
    j["arguments"] = f.arguments;
    j["name"] = f.name;
}

void to_json(Json& j, const ToolCall& call) {
    j = Json::object();
    Json function;
    to_json(function, call.function);
    j["function"] = std::move(function);
    j["id"] = call.id;
    j["type"] = call.type;
}

// Content is written even when it is null. The optional members are tested for presence, not for
// being empty, so a present but empty call list gives "tool_calls":[].
void to_json(Json& j, const ChatMessage& message) {
    j = Json::object();
    j["content"] = message.content;
    j["role"] = std::string(to_word(message.role));
    if (message.tool_call_id) j["tool_call_id"] = *message.tool_call_id;
    if (message.tool_calls) {
        Json calls = Json::array();
        for (const ToolCall& call : *message.tool_calls) {
            Json c;
            to_json(c, call);
            calls.push_back(std::move(c));
        }
        j["tool_calls"] = std::move(calls);
    }
}

// The input and output counts are written even at 0. An optional count of 0 is written too, since
// only an absent one is left out.
void to_json(Json& j, const Usage& usage) {
    j = Json::object();
    j["input_tokens"] = usage.input_tokens;
    j["output_tokens"] = usage.output_tokens;
    if (usage.total_tokens) j["total_tokens"] = *usage.total_tokens;
    if (usage.cache_read_input_tokens)
        j["cache_read_input_tokens"] = *usage.cache_read_input_tokens;
    if (usage.cache_creation_input_tokens)
        j["cache_creation_input_tokens"] = *usage.cache_creation_input_tokens;
    if (usage.reasoning_tokens) j["reasoning_tokens"] = *usage.reasoning_tokens;
    if (usage.total_cost_usd) j["total_cost_usd"] = *usage.total_cost_usd;
}

namespace {

std::string type_word(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer";
        case Json::value_t::number_float:
            return "floating point";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// No conversion takes place: a number or null is an error that names the key, as in "invalid type:
// integer, expected a string for `id`".
[[nodiscard]] std::expected<std::string, std::string> string_field(const Json& v,
                                                                   std::string_view key) {
    if (!v.is_string())
        return std::unexpected(
            fmt::format("invalid type: {}, expected a string for `{}`", type_word(v), key));
    return v.get<std::string>();
}

}  // namespace

std::expected<ToolCallFunction, std::string> tool_call_function_from_json(const Json& value) {
    if (value.is_array()) {
        // The array form goes by position, name first. This differs from the written object, where
        // sorting puts arguments before name.
        if (value.size() != 2) {
            return std::unexpected(
                fmt::format("invalid length {}, expected struct ToolCallFunction with 2 elements",
                            value.size()));
        }
        auto name = string_field(value[0], "name");
        KESTROVA_FORWARD_ERROR(name);
        auto arguments = string_field(value[1], "arguments");
        KESTROVA_FORWARD_ERROR(arguments);
        return ToolCallFunction{std::move(*name), std::move(*arguments)};
    }
    if (!value.is_object()) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected struct ToolCallFunction", type_word(value)));
    }
    // Both keys are looked up before either type is checked, so {"name":1} reports the missing
    // arguments and not the wrong type of the name.
    auto name_it = value.find("name");
    if (name_it == value.end()) return std::unexpected(platform::json::missing_field("name"));
    auto args_it = value.find("arguments");
    if (args_it == value.end()) return std::unexpected(platform::json::missing_field("arguments"));
    auto name = string_field(*name_it, "name");
    KESTROVA_FORWARD_ERROR(name);
    auto arguments = string_field(*args_it, "arguments");
    KESTROVA_FORWARD_ERROR(arguments);
    return ToolCallFunction{std::move(*name), std::move(*arguments)};
}

std::expected<ToolCall, std::string> tool_call_from_json(const Json& value) {
    // These point into the caller's value, so the two accepted shapes can share the field checks
    // below without copying. Each branch either sets all three or returns an error.
    const Json* id = nullptr;
    const Json* type = nullptr;
    const Json* function = nullptr;
    if (value.is_array()) {
        if (value.size() != 3) {
            return std::unexpected(fmt::format(
                "invalid length {}, expected struct ToolCall with 3 elements", value.size()));
        }
        id = &value[0];
        type = &value[1];
        function = &value[2];
    } else if (value.is_object()) {
        // The first absent key in this order is the one reported, so {} names "id". The check also
        // has to precede the lookups below, as at() throws on an absent key.
        for (std::string_view key : {"id", "type", "function"}) {
            if (!value.contains(key)) return std::unexpected(platform::json::missing_field(key));
        }
        id = &value.at("id");
        type = &value.at("type");
        function = &value.at("function");
    } else {
        return std::unexpected(
            fmt::format("invalid type: {}, expected struct ToolCall", type_word(value)));
    }
    auto id_text = string_field(*id, "id");
    KESTROVA_FORWARD_ERROR(id_text);
    // Any string is accepted as the type; it is not compared with "function".
    auto type_text = string_field(*type, "type");
    KESTROVA_FORWARD_ERROR(type_text);
    auto f = tool_call_function_from_json(*function);
    KESTROVA_FORWARD_ERROR(f);
    return ToolCall{std::move(*id_text), std::move(*type_text), std::move(*f)};
}

std::expected<ToolCall, std::string> parse_tool_call(std::string_view text) {
    // A repeated key is reported instead of the parser silently keeping the last one; a text
    // nested too deeply is refused with the readers' depth text.
    auto value = platform::json::parse_unique_keys(text);
    if (!value) {
        // Two failures keep their own text: a repeated key and too deep nesting. They are
        // recognised by their wording, so a change to the parser's messages must be matched here,
        // or they fall into the general text below.
        if (value.error().starts_with("duplicate field `") ||
            value.error() == platform::json::depth_failure()) {
            return std::unexpected(std::move(value.error()));
        }
        return std::unexpected("invalid JSON");
    }
    // The reader copies the strings out, so the result does not depend on the parsed value, which
    // ends with this function.
    return tool_call_from_json(*value);
}

}  // namespace kestrova::llm
