#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm_core/reasoning.h"

namespace kestrova::llm {

using Json = nlohmann::json;  // object members sorted by key, which the wire forms rely on

enum class Role { System, User, Assistant, Tool };

// "system", "user", "assistant" or "tool".
std::string_view to_word(Role role);

struct ToolCallFunction {
    std::string name;
    std::string arguments;  // the arguments as JSON text, never a parsed object

    bool operator==(const ToolCallFunction&) const = default;
};

struct ToolCall {
    std::string id;
    std::string type = "function";
    ToolCallFunction function;

    bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
    Role role = Role::User;
    Json content;  // a JSON string, a list of content parts, or whatever the producer put there
    std::optional<std::vector<ToolCall>> tool_calls;
    std::optional<std::string> tool_call_id;

    static ChatMessage system(std::string text);
    static ChatMessage user(std::string text);
    static ChatMessage assistant(std::string text);
    static ChatMessage tool(std::string call_id, std::string text);

    bool operator==(const ChatMessage&) const = default;
};

struct Usage {
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    std::optional<std::uint32_t> total_tokens;
    std::optional<std::uint32_t> cache_read_input_tokens;
    std::optional<std::uint32_t> cache_creation_input_tokens;
    std::optional<std::uint32_t> reasoning_tokens;
    std::optional<double> total_cost_usd;

    bool operator==(const Usage&) const = default;
};

struct ChatRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::optional<std::vector<Json>> tools;  // tool schemas, passed through unchanged
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    bool stream = false;
    ReasoningFormat reasoning_format = ReasoningFormat::None;  // never sent
};

struct ChatResponse {
    std::string content;
    std::optional<std::string> reasoning;
    std::optional<std::vector<ToolCall>> tool_calls;  // never an empty list
    std::optional<Usage> usage;
    std::string model;

    bool operator==(const ChatResponse&) const = default;
};

enum class StreamType { System, Reasoning, Text };

// "System", "Reasoning" or "Text".
std::string_view to_string(StreamType kind);

// One event of a streamed reply. Deltas come in blocks (BlockStart, one or more Delta of that
// kind, BlockEnd); tool calls follow the last delta; a completed reply ends with exactly one
// Done, a failed one with exactly one Error and no Done.
struct StreamEvent {
    struct BlockStart {
        StreamType kind;
        bool operator==(const BlockStart&) const = default;
    };
    struct Delta {
        std::string text;  // never empty
        StreamType kind;
        bool operator==(const Delta&) const = default;
    };
    struct BlockEnd {
        StreamType kind;
        bool operator==(const BlockEnd&) const = default;
    };
    struct ToolCall {
        std::string name;
        std::string arguments;          // JSON text
        std::optional<std::string> id;  // absent when the model gave none
        bool operator==(const ToolCall&) const = default;
    };
    struct Done {
        std::optional<Usage> usage;
        std::string model;  // the model named in the request
        bool operator==(const Done&) const = default;
    };
    struct Error {
        std::string text;
        bool operator==(const Error&) const = default;
    };

    using Value = std::variant<BlockStart, Delta, BlockEnd, ToolCall, Done, Error>;
    Value value;

    template <class T>
    StreamEvent(T v)
        : value(std::move(v)) {}  // NOLINT: implicit on purpose, events are built inline

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&value);
    }

    bool operator==(const StreamEvent&) const = default;
};

// A short readable form for logs and test failures, e.g. `Delta(Text, "hi")`.
std::string describe(const StreamEvent& event);

// JSON writers. Keys come out sorted; absent optional fields produce no key.
void to_json(Json& j, Role role);
void to_json(Json& j, const ToolCallFunction& f);
void to_json(Json& j, const ToolCall& call);
void to_json(Json& j, const ChatMessage& message);
void to_json(Json& j, const Usage& usage);

// Readers. A ToolCall is an object with the required keys "id", "type" (both strings) and
// "function" (other keys ignored), or an array [id, type, function]. A ToolCallFunction is an
// object with the string keys "name" and "arguments", or an array [name, arguments]. An
// "arguments" that is not a string fails the whole call.
[[nodiscard]] std::expected<ToolCallFunction, std::string> tool_call_function_from_json(
    const Json& value);
[[nodiscard]] std::expected<ToolCall, std::string> tool_call_from_json(const Json& value);

// Reads a ToolCall from JSON text; a key given twice in any object is an error.
[[nodiscard]] std::expected<ToolCall, std::string> parse_tool_call(std::string_view text);

}  // namespace kestrova::llm
