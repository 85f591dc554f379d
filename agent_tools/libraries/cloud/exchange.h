#pragma once

// The one blocking HTTP exchange under every cloud client of the workspace tools (and the tasks
// daemon's): a client of its own per request, the head and the body bounded apart, redirects
// never followed (the bearer token must not travel to another origin), loopback hosts reached
// without any proxy, TLS peers always verified. Each client builds its own failure texts from
// what this gives back.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace kestrova::tools {

struct Timeouts {
    std::chrono::milliseconds head{20000};  // until the answer's status and headers are in
    std::chrono::milliseconds body{20000};  // then, for reading its body
};

// The bounds every request uses: 20 s each unless a test shortened them.
Timeouts timeouts();
// For tests: later requests use these bounds.
void set_timeouts(Timeouts t);

struct Answer {
    long status = 0;
    // The body as text (outside bytes decoded lossily); empty when it could not be read to its
    // end, its time-out included.
    std::string body;
};

// Sends one request. `body` is sent with the JSON content type when given. The failure is the
// client's own description of why no answer came (refused, unreachable, TLS, time-out, a URL
// it cannot use).
[[nodiscard]] std::expected<Answer, std::string> exchange(std::string_view method,
                                                          const std::string& url,
                                                          platform::http::Headers headers,
                                                          const std::string* json_body = nullptr);

// The failure of an exchange whose answer went past the cap on what is kept of one answer
// ("the answer is larger than 64 MiB").
std::string too_large_text();

// The status with its standard reason phrase, "404 Not Found", or "599 <unknown status code>".
std::string status_text(long status);

// The Authorization header value "Bearer {token}" for the user's token, read afresh. The failure
// is the token reader's text unchanged, or, for a token that would break the header (CR, LF or
// NUL in it), "credentials token is not a valid header value".
[[nodiscard]] std::expected<std::string, std::string> bearer_authorization();

// True when the URL's host is a loopback name or address.
bool is_loopback_url(std::string_view url);

}  // namespace kestrova::tools
