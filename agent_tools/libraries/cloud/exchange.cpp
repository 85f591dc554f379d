/*
 * Puts a request together from the caller's parts and the current time-outs, sends it, and gives
 * back an Answer or a failure text. Any HTTP status counts as an answer, so callers must judge it
 * themselves. Bodies and transport messages are decoded lossily on the way out.
 */
#include "agent_tools/libraries/cloud/exchange.h"

#include <atomic>

#include "core/credentials.h"
#include "platform/result.h"
#include "platform/text.h"
#include "platform/url.h"

namespace kestrova::tools {
namespace {

// Milliseconds. Each value is read whole, but the two are not changed as one: a reader during
// set_timeouts may pair a new head bound with an old body bound.
std::atomic<long long> g_head_ms{20000};
std::atomic<long long> g_body_ms{20000};

}  // namespace

Timeouts timeouts() {
    return Timeouts{std::chrono::milliseconds(g_head_ms.load()),
                    std::chrono::milliseconds(g_body_ms.load())};
}

void set_timeouts(Timeouts t) {
    g_head_ms.store(t.head.count());
    g_body_ms.store(t.body.count());
}

bool is_loopback_url(std::string_view url) {
    auto parsed = platform::url::parse(url);
    if (!parsed) return false;
    const std::string& h = parsed->host;
    return h == "localhost" || h == "::1" || h == "0.0.0.0" || h.starts_with("127.");
}

std::expected<Answer, std::string> exchange(std::string_view method, const std::string& url,
                                            platform::http::Headers headers,
                                            const std::string* json_body) {
    platform::http::Request req;
    req.method = std::string(method);
    req.url = url;
    req.headers = std::move(headers);
    if (json_body) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = *json_body;
    }
    const Timeouts t = timeouts();
    req.head_timeout = t.head;
    req.body_timeout = t.body;
    // Connecting has no setting of its own and uses the head's bound.
    req.connect_timeout = t.head;
    req.follow_redirects = false;
    req.no_proxy = is_loopback_url(url);

    auto r = platform::http::send(req);
    if (!r) {
        // A failure once the head was in leaves the status standing: the body counts as empty.
        // An answer past the cap is no such failure: its text names the cap.
        if (r.error().status != 0 && !r.error().too_large)
            return Answer{r.error().status, std::string()};
        return std::unexpected(platform::text::lossy(r.error().message));
    }
    return Answer{r->status, platform::text::lossy(r->body)};
}

std::string too_large_text() {
    return "the answer is larger than " + platform::http::size_text(platform::http::kMaxBody);
}

std::string status_text(long status) {
    std::string_view phrase = platform::http::reason_phrase(status);
    return std::to_string(status) + " " +
           (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

std::expected<std::string, std::string> bearer_authorization() {
    auto token = core::read_bearer_token();
    KESTROVA_FORWARD_ERROR(token);
    // The length 3 is needed: built from the literal alone, the view would end before the NUL and
    // not search for it.
    if (token->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return std::unexpected("credentials token is not a valid header value");
    }
    return "Bearer " + *token;
}

}  // namespace kestrova::tools
