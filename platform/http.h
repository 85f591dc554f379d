#pragma once

// HTTP clients on libcurl: a blocking request and a streamed one whose body arrives through a
// callback. Both run on the calling thread; a stop token cancels them.
//
// Fixed rules: TLS peers are always verified; only http and https are spoken; redirects are
// not followed unless a request asks for it; no "Expect: 100-continue"; curl never prints and
// never raises signals; no exception crosses into curl; error texts never hold a request
// header (they may be shown to the user, and headers carry keys and tokens).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The idle connections of one client, kept for its later requests so that they skip the TCP and
// TLS handshakes; a connection idle for longer than `max_idle` is never reused and is closed.
// Any number of threads may use one pool: each request borrows a connection cache of its own
// for its length (curl's caches are not shared between threads), and gives it back after.
class ConnectionPool {
  public:
    explicit ConnectionPool(std::chrono::seconds max_idle = std::chrono::seconds{90});
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    std::chrono::seconds max_idle() const { return max_idle_; }

  private:
    friend struct PoolAccess;
    using Clock = std::chrono::steady_clock;
    struct Idle {
        void* multi;  // a CURLM
        Clock::time_point since;
    };
    // A cache idle for less than max_idle (a new one when there is none), or null.
    void* take();
    void give_back(void* multi);
    // Removes the caches idle for max_idle or longer and hands them to the caller to close.
    std::vector<void*> expired(Clock::time_point now);

    std::chrono::seconds max_idle_;
    std::mutex mu_;
    std::vector<Idle> idle_;  // most recently used last
};

// What send() keeps of one answer unless a request says otherwise: answers come from servers we
// do not control, and one that never ends must not take all memory.
inline constexpr std::size_t kMaxBody = std::size_t{64} << 20;

// "the answer is larger than 64 MiB": how a cap is named in the texts that refuse.
std::string size_text(std::uint64_t bytes);

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    std::chrono::milliseconds connect_timeout{30000};
    std::chrono::milliseconds timeout{0};  // whole transfer; 0 = none
    // Two phases bounded apart (0 = unbounded): from the start until the final answer's status
    // and headers are in, and from then on until its body has been read.
    std::chrono::milliseconds head_timeout{0};
    std::chrono::milliseconds body_timeout{0};
    // Abort when fewer than low_speed_limit bytes/s arrive for low_speed_time.
    long low_speed_limit = 0;
    std::chrono::seconds low_speed_time{0};
    bool follow_redirects = false;
    bool https_only = false;      // refuse plain http, for the request and any redirect
    std::string ca_file, ca_dir;  // empty: the library's default trust store
    bool no_proxy = false;        // ignore proxy variables (loopback peers)
    // Where the connection comes from and goes back to; without a pool every request opens its
    // own and closes it at the end. A request stopped or failed mid-body never leaves its
    // connection behind.
    std::shared_ptr<ConnectionPool> pool;
    // The most body send() keeps; a longer answer fails (too_large) as soon as it goes past,
    // without reading on. A body announced longer by its Content-Length fails before any of it
    // is read. 0 = no cap. stream() hands the body on and keeps none, so it ignores this.
    std::size_t max_body = kMaxBody;
};

struct Response {
    long status = 0;
    Headers headers;  // of the final response, in the order received
    std::string body;

    // First value of the header, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
    int curl_code = 0;    // the CURLcode, or 0 for a request refused before sending
    std::string message;  // curl's text for the code and its detailed message
    bool timed_out = false;
    bool cancelled = false;  // the stop token fired
    // Nothing accepted the connection (refused, or no route to the address).
    bool unreachable = false;
    // The final answer's status when the failure came while its body was read (its head had
    // arrived); 0 when it came before.
    long status = 0;
    // The body went past the request's max_body.
    bool too_large = false;
};

// The whole response, body included. Any HTTP status is a Response, not an error.
[[nodiscard]] std::expected<Response, HttpError> send(const Request& request,
                                                      std::stop_token st = {});

// Called once with the final status and headers, before any body; false ends the transfer.
using OnStart = std::function<bool(long status, const Headers& headers)>;
// Called for each piece of the body as it arrives. It may block (which holds back the
// transfer: back-pressure); false ends the transfer.
using OnChunk = std::function<bool(std::string_view chunk)>;

// Streams the body to on_chunk; the Response carries status and headers, its body is empty.
// A transfer ended by a callback returning false is not an error; on a pooled request what
// is left of the body is still read (not delivered), briefly and up to a small size, so that
// a reply about to end leaves its connection reusable. An exception thrown by a callback ends
// the transfer with an error carrying its text.
[[nodiscard]] std::expected<Response, HttpError> stream(const Request& request, OnStart on_start,
                                                        OnChunk on_chunk, std::stop_token st = {});

// The standard reason phrase of a status code ("Not Found" for 404), or empty for a code
// that has none.
std::string_view reason_phrase(long status);

// The Content-Length header as a decimal number (a value too large for 64 bits saturates), or
// none when it is absent or not a number.
std::optional<std::uint64_t> content_length(const Headers& headers);

// True for a success status, 200 to 299.
bool is_success(long status);

// Initialises libcurl once for the process. Every call above does it on first use; a program
// may call it early, before it starts threads.
void global_init();

}  // namespace kestrova::platform::http
