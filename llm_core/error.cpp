/*
 * Builds each kind of provider failure through its own factory and renders it for the user. The
 * message is stored bare and gets its prefix only in the rendering, so status 429 with body "slow"
 * reads "API error (429): slow".
 */
#include "llm_core/error.h"

#include <fmt/format.h>

namespace kestrova::llm {

LlmError LlmError::http(std::string client_message) {
    return {Kind::Http, 0, std::move(client_message)};
}
LlmError LlmError::api(std::uint16_t status, std::string body) {
    return {Kind::Api, status, std::move(body)};
}
LlmError LlmError::json(std::string reader_message) {
    return {Kind::Json, 0, std::move(reader_message)};
}
LlmError LlmError::other(std::string text) {
    return {Kind::Other, 0, std::move(text)};
}

std::string LlmError::to_string() const {
    switch (kind) {
        case Kind::Http:
            return fmt::format("HTTP request failed: {}", message);
        case Kind::Api:
            return fmt::format("API error ({}): {}", status, message);
        case Kind::Json:
            return fmt::format("JSON serialization error: {}", message);
        case Kind::Other:
            // Other leaves the switch to return its message without a prefix.
            break;
    }
    return message;
}

}  // namespace kestrova::llm
