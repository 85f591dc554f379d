/*
 * Builds tool errors from system failures and renders them as text. The kind picks a prefix and
 * the stored message follows it, so a helper's own lead-in comes second, as in "Internal error:
 * Serialization error: bad".
 */
#include "agent_tools/framework/error.h"

#include "platform/os.h"

namespace kestrova::tools {

ToolError ToolError::Io(int err) {
    return {Kind::Io, platform::os::error_text(err)};
}

ToolError ToolError::Io(const std::error_code& ec) {
    // On POSIX both categories carry errno numbers, so the value can be rendered like a plain
    // errno; another category's numbers mean something else, and its own message is used.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        return Io(ec.value());
    }
    return {Kind::Io, ec.message()};
}

std::string ToolError::to_string() const {
    switch (kind_) {
        case Kind::Io:
            return "IO error: " + message_;
        case Kind::InvalidArgument:
            return "Invalid argument: " + message_;
        case Kind::NotFound:
            return "Not found: " + message_;
        case Kind::AlreadyExists:
            return "Already exists: " + message_;
        case Kind::Internal:
            return "Internal error: " + message_;
    }
    return message_;
}

ToolError invalid_parameters(const std::string& reader_message) {
    return ToolError::InvalidArgument("Invalid parameters: " + reader_message);
}

ToolError serialization_error(const std::string& writer_message) {
    return ToolError::Internal("Serialization error: " + writer_message);
}

}  // namespace kestrova::tools
