/*
 * Builds the JSON a relay turn sends and reads the JSON it receives. An incoming line goes through
 * event_of_line first; the object it yields is then queried with the typed field readers, on which
 * ran_on_server and memory_note are built. Input of the wrong shape ends as nullopt, a default or
 * the raw text. The functions keep no state between calls.
 */
#include "relay/protocol.h"

#include <limits>

#include <fmt/format.h>

#include "platform/json.h"
#include "platform/json_read.h"
#include "platform/text.h"

namespace kestrova::relay {
namespace {}  // namespace

Json tool_declaration(const ToolSpec& tool) {
    // Starting from an explicit object and array makes a tool without parameters serialize as {}
    // and []; a default Json would be written as null.
    Json properties = Json::object();
    Json required = Json::array();
    // Properties come out sorted by name, while required keeps the parameter order. A repeated
    // name overwrites its property, yet is listed in required once for each required entry.
    for (const auto& p : tool.parameters) {
        properties[p.name] = Json{{"description", p.description}, {"type", p.param_type}};
        if (p.required) required.push_back(p.name);
    }
    return Json{{"description", tool.description},
                {"input_schema",
                 {{"properties", std::move(properties)},
                  {"required", std::move(required)},
                  {"type", "object"}}},
                {"name", tool.name}};
}

Json stop_feedback_declaration() {
    return Json{{"description",
                 "Stop the feedback loop. Call this when the output meets the quality criteria and "
                 "no further iterations are needed."},
                {"input_schema",
                 {{"properties",
                   {{"reason",
                     {{"description", "Brief explanation of why the output is satisfactory"},
                      {"type", "string"}}}}},
                  {"required", Json::array({"reason"})},
                  {"type", "object"}}},
                {"name", std::string(kStopToolName)}};
}

std::string tool_result_body(std::string_view tool_id, std::string_view output, bool is_error) {
    // Json keeps object keys sorted, so the written order comes from the key names, not from this
    // list.
    Json body{{"is_error", is_error}, {"output", output}, {"tool_id", tool_id}};
    return platform::json::dump(body);
}

std::optional<Json> event_of_line(std::string_view line) {
    if (line.size() < 6 || !line.starts_with("data: ")) return std::nullopt;
    auto value = platform::json::parse(line.substr(6));
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
}

std::string refusal_reason(std::string_view body) {
    auto value = platform::json::parse(body);
    if (value && value->is_object()) {
        // The order is the priority, and presence decides: {"detail":"d","error":"e"} gives e, and
        // an object under error is dumped without looking at detail.
        for (const char* key : {"error", "detail"}) {
            const Json* m = platform::json::member(*value, key);
            if (m == nullptr) continue;
            return m->is_string() ? m->get<std::string>() : platform::json::dump(*m);
        }
    }
    return std::string(body);
}

std::optional<std::string> string_field(const Json& event, std::string_view key) {
    const Json* m = platform::json::member(event, key);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::optional<std::int64_t> int_field(const Json& event, std::string_view key) {
    const Json* m = platform::json::member(event, key);
    if (m == nullptr) return std::nullopt;
    // is_number_integer is also true for unsigned values, so this branch must come first:
    // 9223372036854775808 read directly as signed would turn negative instead of being reported as
    // missing.
    if (m->is_number_unsigned()) {
        const auto v = m->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (m->is_number_integer()) return m->get<std::int64_t>();
    return std::nullopt;
}

std::optional<double> number_field(const Json& event, std::string_view key) {
    const Json* m = platform::json::member(event, key);
    if (m == nullptr || !m->is_number()) return std::nullopt;
    return m->get<double>();
}

std::optional<bool> bool_field(const Json& event, std::string_view key) {
    const Json* m = platform::json::member(event, key);
    if (m == nullptr || !m->is_boolean()) return std::nullopt;
    return m->get<bool>();
}

bool ran_on_server(const Json& event) {
    return string_field(event, "ran_on") == "server";
}

std::string memory_note(const Json& event) {
    // The agent is decided by which key is present, not by which one holds a text.
    const Json* who = platform::json::member(event, "agent_name");
    if (who == nullptr) who = platform::json::member(event, "agent");
    const std::string agent =
        who != nullptr && who->is_string() ? who->get<std::string>() : "agent";
    // Only a textual error ends the note here; with an error such as 7 the counts are shown
    // instead.
    if (auto error = string_field(event, "error")) {
        return fmt::format("memory: {} \xC2\xB7 {}", agent, *error);
    }
    auto count = [&](std::string_view key) { return int_field(event, key).value_or(0); };
    std::string parts =
        fmt::format("{} carved \xC2\xB7 {} updated", count("created"), count("updated"));
    // Unlike created and updated, which are shown even at zero, these two appear only when
    // positive.
    if (const auto n = count("protected"); n > 0) parts += fmt::format(" \xC2\xB7 {} protected", n);
    if (const auto n = count("dropped"); n > 0) parts += fmt::format(" \xC2\xB7 {} dropped", n);
    return fmt::format("memory: {} \xC2\xB7 {}", agent, parts);
}

std::string compact(const Json& value) {
    constexpr std::size_t kLimit = 120;
    std::string text = platform::json::dump(value);
    if (text.size() <= kLimit) return text;
    // The limit counts bytes, so the cut steps back to the start of a character to keep the UTF-8
    // valid. The three-byte ellipsis comes on top, giving at most 123 bytes.
    text.resize(platform::text::floor_char_boundary(text, kLimit));
    text += "\xE2\x80\xA6";
    return text;
}

}  // namespace kestrova::relay
