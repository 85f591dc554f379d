#pragma once

#include <expected>
#include <string>
#include <system_error>

// The folder is named for what it holds; the namespace keeps its settled name.
namespace kestrova::tools {

// The failure of every workspace tool. Only its text ever leaves the tool: the
// model and the user read "<prefix><payload>".
class ToolError {
  public:
    enum class Kind { Io, InvalidArgument, NotFound, AlreadyExists, Internal };

    // An operating-system error, shown with the system's wording and number.
    static ToolError Io(int err);
    static ToolError Io(const std::error_code& ec);
    // An I/O failure whose message was already rendered (for example by a reader).
    static ToolError IoText(std::string message) { return {Kind::Io, std::move(message)}; }
    static ToolError InvalidArgument(std::string m) {
        return {Kind::InvalidArgument, std::move(m)};
    }
    static ToolError NotFound(std::string m) { return {Kind::NotFound, std::move(m)}; }
    static ToolError AlreadyExists(std::string m) { return {Kind::AlreadyExists, std::move(m)}; }
    static ToolError Internal(std::string m) { return {Kind::Internal, std::move(m)}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // The prefixed text, e.g. "Not found: File not found: /w/a.txt".
    std::string to_string() const;

    bool operator==(const ToolError&) const = default;

  private:
    ToolError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

template <class T>
using ToolResult = std::expected<T, ToolError>;

// Fixed texts shared by every tool.
ToolError invalid_parameters(const std::string& reader_message);
ToolError serialization_error(const std::string& writer_message);

}  // namespace kestrova::tools
