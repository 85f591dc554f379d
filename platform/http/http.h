#pragma once

// HTTP clients on libcurl: a blocking request and a streamed one whose body arrives through a
// callback. Both run on the calling thread; a stop token cancels them.
//
// Fixed rules: TLS peers are always verified; only http and https are spoken; redirects are
// not followed unless a request asks for it; no "Expect: 100-continue"; curl never prints and
// never raises signals; no exception crosses into curl; error texts never hold a request
// header (they may be shown to the user, and headers carry keys and tokens).

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova_platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    std::chrono::milliseconds connect_timeout{30000};
    std::chrono::milliseconds timeout{0};  // whole transfer; 0 = none
    // Abort when fewer than low_speed_limit bytes/s arrive for low_speed_time.
    long low_speed_limit = 0;
    std::chrono::seconds low_speed_time{0};
    bool follow_redirects = false;
    bool https_only = false;      // refuse plain http, for the request and any redirect
    std::string ca_file, ca_dir;  // empty: the library's default trust store
    bool no_proxy = false;        // ignore proxy variables (loopback peers)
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
};

// The whole response, body included. Any HTTP status is a Response, not an error.
std::expected<Response, HttpError> send(const Request& request, std::stop_token st = {});

// Called once with the final status and headers, before any body; false ends the transfer.
using OnStart = std::function<bool(long status, const Headers& headers)>;
// Called for each piece of the body as it arrives. It may block (which holds back the
// transfer: back-pressure); false ends the transfer.
using OnChunk = std::function<bool(std::string_view chunk)>;

// Streams the body to on_chunk; the Response carries status and headers, its body is empty.
// A transfer ended by a callback returning false is not an error. An exception thrown by a
// callback ends the transfer with an error carrying its text.
std::expected<Response, HttpError> stream(const Request& request, OnStart on_start,
                                          OnChunk on_chunk, std::stop_token st = {});

// Initialises libcurl once for the process. Every call above does it on first use; a program
// may call it early, before it starts threads.
void global_init();

}  // namespace kestrova_platform::http
