#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova::sdk {

// The failure of one tool call, shown to the model by its text.
struct ToolError {
    enum class Kind {
        ToolNotFound,     // "Tool not found: {}" with the requested id
        ExecutionFailed,  // "Execution failed: {}"
        Request,          // "Request error: {}" with the network client's error text
    };

    Kind kind = Kind::ExecutionFailed;
    std::string message;

    static ToolError tool_not_found(std::string id) { return {Kind::ToolNotFound, std::move(id)}; }
    static ToolError execution_failed(std::string text) {
        return {Kind::ExecutionFailed, std::move(text)};
    }
    static ToolError request(std::string client_error) {
        return {Kind::Request, std::move(client_error)};
    }

    std::string to_string() const;

    bool operator==(const ToolError&) const = default;
};

// How agents see a tool. Held through std::shared_ptr and called from several tasks at once.
class Tool {
  public:
    virtual ~Tool() = default;

    // The tool's identifier: the registry's key and the name the model calls it by.
    virtual std::string_view id() const = 0;
    // A second name accessor; returns the same text as `id`.
    virtual std::string_view name() const = 0;
    virtual std::string_view description() const = 0;
    // The declaration as it goes into a chat request's tools list (a fresh copy).
    virtual nlohmann::json schema() const = 0;
    // Runs the tool on the JSON text of its arguments; the result is the text the model reads.
    // Blocks until the tool has finished.
    [[nodiscard]] virtual std::expected<std::string, ToolError> execute(
        std::string_view arguments) = 0;
    // The same with the stop of the run it serves. A call once started runs to its end; a tool
    // that hands its work to another thread may use the token to leave work that has not begun
    // undone. By default the token is not looked at.
    [[nodiscard]] virtual std::expected<std::string, ToolError> execute(std::string_view arguments,
                                                                        std::stop_token stop) {
        (void)stop;
        return execute(arguments);
    }
};

}  // namespace kestrova::sdk
