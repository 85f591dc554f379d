#pragma once

#include <cstdint>
#include <string>

namespace kestrova::llm {

// The failures of the provider layer. A value type: every operation of the layer returns it
// through std::expected, and `to_string` gives the text the user finally sees.
struct LlmError {
    enum class Kind {
        Http,   // the HTTP client failed: connection, time-out, unreadable or undecodable body
        Api,    // the endpoint answered with a status other than 200
        Json,   // a JSON reader or writer failed
        Other,  // anything else; the text is shown alone
    };

    Kind kind = Kind::Other;
    std::uint16_t status = 0;  // Api only
    std::string
        message;  // Http: the client's text; Api: the response body; Json: the reader's text

    static LlmError http(std::string client_message);
    static LlmError api(std::uint16_t status, std::string body);
    static LlmError json(std::string reader_message);
    static LlmError other(std::string text);

    // "HTTP request failed: {}", "API error ({}): {}", "JSON serialization error: {}" or the text
    // alone.
    std::string to_string() const;

    bool operator==(const LlmError&) const = default;
};

}  // namespace kestrova::llm
