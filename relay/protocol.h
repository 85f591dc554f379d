#pragma once

// What travels between the desktop and the cloud for one relay turn: the tool declarations of
// the run request, the tool-result body, the framing of the event stream, and the small readers
// the turn driver uses on the events.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova::relay {

using Json = nlohmann::json;

inline constexpr std::string_view kRunStreamPath = "/api/v1/rozoda-tasks/run/stream";
inline constexpr std::string_view kToolResultPath = "/api/v1/rozoda-tasks/tool_result";
inline constexpr std::string_view kStopToolName = "stop_feedback";

// A workspace tool as the cloud is told about it. The relay host fills it from the tool's own
// metadata; only what the declaration carries is kept.
struct ToolParam {
    std::string name;
    std::string description;
    std::string param_type;  // "string", "number", "integer", "boolean" or "array"
    bool required = false;
};
struct ToolSpec {
    std::string name;
    std::string description;
    std::vector<ToolParam> parameters;
};

// {"description","input_schema":{"properties":{name:{"description","type"}},"required":[...],
// "type":"object"},"name"}: no defaults, "required" present even when empty.
Json tool_declaration(const ToolSpec& tool);
// The tool the desktop answers itself for agents that may end a feedback loop.
Json stop_feedback_declaration();

// {"is_error","output","tool_id"}, written in that order.
std::string tool_result_body(std::string_view tool_id, std::string_view output, bool is_error);

// The event a stream line carries: the line begins with "data: " and the rest is one JSON
// object (read with the depth limit). Anything else is not an event and is skipped.
std::optional<Json> event_of_line(std::string_view line);

// The reason of a refused run request: the body's "error" member, else its "detail" member (a
// string as it is, anything else as JSON text), else the whole body text.
std::string refusal_reason(std::string_view body);

// Field readers with the stream's defaults: a missing member or one of another JSON type is
// nullopt. Integers are signed 64-bit; a fraction or a whole number above the range is missing.
std::optional<std::string> string_field(const Json& event, std::string_view key);
std::optional<std::int64_t> int_field(const Json& event, std::string_view key);
std::optional<double> number_field(const Json& event, std::string_view key);
std::optional<bool> bool_field(const Json& event, std::string_view key);

// "ran_on" is "server": the cloud runs that call itself.
bool ran_on_server(const Json& event);

// One line for a "memory" event: "memory: {agent} · {parts}" or "memory: {agent} · {error}".
std::string memory_note(const Json& event);

// The value's JSON text without white space, cut to at most 120 bytes at a character boundary
// with "…" appended when it was longer.
std::string compact(const Json& value);

}  // namespace kestrova::relay
