/*
 * Runs blocking HTTP requests on libcurl, each as one easy handle driven by a multi handle that
 * holds the connection cache. Both send and stream go through perform, which checks the request,
 * sets the options and loops until the transfer ends; meanwhile on_header, on_body and on_progress
 * work on one Transfer and record there why they ended it. After the loop perform turns those
 * records and curl's result into a Response or an HttpError. With a ConnectionPool the multi
 * handle is borrowed and returned, so later requests can reuse its connections; the pool's mutex
 * guards only its idle list.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace kestrova::platform::http {
namespace {

// Compares without regard to ASCII case, as header names need. The size test comes first because
// std::equal reads as many characters from b as a has. The casts matter: tolower is undefined for
// a negative char.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Line ends are stripped only at the back, which is where curl leaves them on a header line. A
// bare "\r\n" therefore becomes empty, and on_header takes that as the end of a block.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

bool has_line_break_or_nul(std::string_view s) {
    // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
    // stop before it.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Accepts what HTTP allows in a method or header name: visible ASCII without separators. Empty
// text, spaces, control characters and bytes from 0x7F up fail, so "X-Id" passes and "X Id" or
// "X:Id" does not.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F ||
            std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// An error found outside curl's own transfer: the code is 0 and only the message tells what
// happened.
HttpError refused(std::string message) {
    return HttpError{0, std::move(message)};
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State shared with the curl callbacks. The callbacks are noexcept in effect: each catches
// everything and reports through these fields.
struct Transfer {
    // Borrowed from perform, which owns the handle; the callbacks use it to ask for the status
    // code.
    CURL* easy = nullptr;
    bool follow_redirects = false;
    std::stop_token st;
    OnStart on_start;
    OnChunk on_chunk;

    Response response;
    // True between a status line and the blank line that closes its headers. Trailers after a
    // chunked body arrive through the same callback with no status line, so this flag is what
    // tells them apart.
    bool in_headers = false;
    bool started = false;              // on_start has run
    bool stopped_by_callback = false;  // a callback returned false: a normal end
    std::optional<std::string> callback_error;

    // After on_chunk said "enough" on a pooled request: the rest of the body is read and
    // dropped, up to kDrainBytes until drain_deadline, so the connection can be reused.
    bool may_drain = false;
    bool draining = false;
    // Body bytes dropped since draining began; the chunk at which the caller said "enough" is not
    // counted.
    std::size_t drained = 0;
    std::chrono::steady_clock::time_point drain_deadline;

    // The bound of the phase now running (head, then body); max() when it is unbounded.
    std::chrono::steady_clock::time_point phase_deadline =
        std::chrono::steady_clock::time_point::max();
    std::chrono::milliseconds body_timeout{0};
    // Set by on_progress when it aborts for time. A cancellation aborts with the same curl code,
    // so perform needs this to tell the two apart.
    bool phase_timed_out = false;

    // Replaces the head's deadline with a fresh one, so time spent waiting for the headers is not
    // taken from the body. A body_timeout of zero or less removes the bound.
    void enter_body_phase() {
        phase_deadline = body_timeout.count() > 0 ? std::chrono::steady_clock::now() + body_timeout
                                                  : std::chrono::steady_clock::time_point::max();
    }

    // Runs on_start once, with the final response's status and headers. False ends the transfer.
    bool fire_start() {
        if (started) return true;
        // Set before the handler runs, so a handler that throws or declines is not called a second
        // time.
        started = true;
        // The body's clock starts before on_start is called, so time spent inside that handler
        // counts against body_timeout.
        enter_body_phase();
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        response.status = code;
        if (!on_start) return true;
        try {
            if (!on_start(response.status, response.headers)) {
                stopped_by_callback = true;
                return false;
            }
            return true;
        } catch (const std::exception& e) {
            callback_error = fmt::format("response handler failed: {}", e.what());
        } catch (...) {
            callback_error = "response handler failed";
        }
        return false;
    }
};

// Receives one header line per call and builds response.headers from them. Returning len
// continues; returning 0 makes curl fail the transfer with a write error, which perform then reads
// together with the fields set here.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    try {
        std::string_view line(data, len);
        if (line.starts_with("HTTP/")) {
            // A new response begins (an interim 1xx, a redirect that is followed, the final one).
            t->response.headers.clear();
            t->in_headers = true;
            return len;
        }
        std::string_view content = trim(line);
        if (content.empty()) {
            // The blank line after trailers must not start the response again.
            if (!t->in_headers) return len;  // end of trailers
            t->in_headers = false;
            long code = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
            if (code < 200) return len;  // interim response; the real one follows
            // Holds back on_start for a redirect about to be followed, so the caller sees the
            // final response only. A 3xx without Location, such as 304, falls through and is
            // reported as it is.
            if (t->follow_redirects && code >= 300 && code < 400 &&
                t->response.header("Location").has_value()) {
                return len;  // curl follows it; the response that counts comes next
            }
            if (!t->fire_start()) return 0;
            return len;
        }
        if (!t->in_headers) return len;  // trailers are not kept
        // A line that starts with a blank continues the previous header. "X-A: one" followed by "
        // two" becomes "one two": the content is already trimmed and one space joins the parts.
        if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
            auto& last = t->response.headers.back().second;
            last.append(" ");
            last.append(content);
            return len;
        }
        auto colon = content.find(':');
        if (colon == std::string_view::npos) return len;
        t->response.headers.emplace_back(std::string(trim(content.substr(0, colon))),
                                         std::string(trim(content.substr(colon + 1))));
        return len;
    } catch (...) {
        t->callback_error = "could not keep the response headers";
        return 0;
    }
}

// Bytes and time a pooled request spends reading the rest of a body its caller no longer
// wants. A reply that ends within them keeps its connection; any other is cut off.
constexpr std::size_t kDrainBytes = 64 * 1024;
// Both limits are kept small because the caller waits inside perform while the rest is drained.
constexpr std::chrono::milliseconds kDrainTime{200};

// Passes body bytes to on_chunk, or counts and drops them once draining. As with headers,
// returning len continues and 0 aborts.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (t->draining) {
        t->drained += len;
        // Exactly 64 KiB is still accepted. With 60 KiB dropped, a 5 KiB chunk makes 65 KiB and
        // cuts the transfer; perform still reports success because stopped_by_callback is set.
        return t->drained > kDrainBytes ? 0 : len;
    }
    // Does nothing when on_header has already started the response. Otherwise it makes sure
    // on_start comes before the first chunk.
    if (!t->fire_start()) return 0;
    try {
        if (!t->on_chunk(std::string_view(data, len))) {
            t->stopped_by_callback = true;
            // Without a pool the connection would be closed anyway, so there is nothing to gain
            // from reading on.
            if (!t->may_drain) return 0;
            t->draining = true;
            t->drain_deadline = std::chrono::steady_clock::now() + kDrainTime;
            return len;
        }
        return len;
    } catch (const std::exception& e) {
        t->callback_error = fmt::format("body handler failed: {}", e.what());
    } catch (...) {
        t->callback_error = "body handler failed";
    }
    return 0;
}

// Called by curl during the transfer; a nonzero return aborts it with CURLE_ABORTED_BY_CALLBACK.
// While draining, only the drain deadline applies, so a body the caller has finished with is not
// reported as timed out.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (t->draining && now >= t->drain_deadline) return 1;
    if (!t->draining && now >= t->phase_deadline) {
        t->phase_timed_out = true;
        return 1;
    }
    return t->st.stop_requested() ? 1 : 0;
}

// The connection cache a request runs on: borrowed from its pool and given back afterwards, or
// its own, closed (with its connections) at the end.
class MultiLease {
  public:
    explicit MultiLease(ConnectionPool* pool);
    ~MultiLease();
    MultiLease(const MultiLease&) = delete;
    MultiLease& operator=(const MultiLease&) = delete;
    CURLM* get() const { return multi_; }

  private:
    // Not owned, and null for a private cache. The pool must outlive the lease, whose destructor
    // gives the handle back to it.
    ConnectionPool* pool_;
    // Null when curl_multi_init failed. perform checks for that, and the destructor skips it so
    // that a null handle never enters the pool.
    CURLM* multi_;
};

// Combines curl's general text with the detail from the error buffer, as "general: detail". An
// empty detail leaves the general text alone, so the buffer must start zeroed. A failed name
// lookup has a different code from a failed connect and does not set unreachable.
HttpError curl_error(CURLcode code, const char* detail) {
    HttpError e;
    e.curl_code = static_cast<int>(code);
    std::string_view d(detail);
    e.message = d.empty() ? std::string(curl_easy_strerror(code))
                          : fmt::format("{}: {}", curl_easy_strerror(code), trim(d));
    e.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    e.unreachable = code == CURLE_COULDNT_CONNECT;
    return e;
}

HttpError cancelled_error() {
    HttpError e;
    e.curl_code = CURLE_ABORTED_BY_CALLBACK;
    e.message = fmt::format("{}: request cancelled", curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK));
    e.cancelled = true;
    return e;
}

}  // namespace

// Converts between the pool's void* handles and CURLM*. It stands outside the unnamed namespace
// because inside it the type would be local to this translation unit, and no header could name it.
struct PoolAccess {
    static CURLM* take(ConnectionPool& pool) { return static_cast<CURLM*>(pool.take()); }
    static void give_back(ConnectionPool& pool, CURLM* multi) { pool.give_back(multi); }
};

namespace {

MultiLease::MultiLease(ConnectionPool* pool)
    : pool_(pool), multi_(pool ? PoolAccess::take(*pool) : curl_multi_init()) {}

MultiLease::~MultiLease() {
    if (multi_ == nullptr) return;
    if (pool_) {
        PoolAccess::give_back(*pool_, multi_);
    } else {
        curl_multi_cleanup(multi_);
    }
}

// Does the whole request on the calling thread and returns when it is over. The callbacks run on
// this thread too, inside curl_multi_perform, so Transfer needs no lock; only the stop token may
// be triggered from elsewhere. The returned Response carries status and headers, while body bytes
// go to on_chunk alone.
[[nodiscard]] std::expected<Response, HttpError> perform(const Request& req, OnStart on_start,
                                                         OnChunk on_chunk, std::stop_token st) {
    global_init();
    if (st.stop_requested()) return std::unexpected(cancelled_error());
    if (!is_token(req.method)) return std::unexpected(refused("invalid request method"));
    if (req.url.empty() || has_line_break_or_nul(req.url)) {
        return std::unexpected(refused("invalid request URL"));
    }

    std::unique_ptr<curl_slist, ListDeleter> header_list;
    bool caller_sets_expect = false;
    for (const auto& [name, value] : req.headers) {
        // A line break would let a value start a header (or a request) of its own. The text
        // names neither the header nor its value: both may be secret.
        if (!is_token(name) || has_line_break_or_nul(value)) {
            return std::unexpected(refused("invalid request header"));
        }
        if (iequals(name, "Expect")) caller_sets_expect = true;
        // "Name;" is curl's form for a header with an empty value. "Name:" would instead tell curl
        // to leave that header out.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        // Append returns the list's head, which for a non-empty list is the pointer already owned.
        // Ownership is released before reset, since resetting to the same pointer would free the
        // live list. On failure the old list is untouched and still owned.
        curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
        if (next == nullptr) return std::unexpected(refused("out of memory"));
        (void)header_list.release();
        header_list.reset(next);
    }
    if (!caller_sets_expect) {
        // Without this curl sends "Expect: 100-continue" for larger bodies and waits for an
        // answer many servers never give.
        curl_slist* next = curl_slist_append(header_list.get(), "Expect:");
        if (next == nullptr) return std::unexpected(refused("out of memory"));
        (void)header_list.release();
        header_list.reset(next);
    }

    // Declared before the handles so they outlive them.
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t;
    t.follow_redirects = req.follow_redirects;
    t.st = st;
    t.on_start = std::move(on_start);
    t.on_chunk = std::move(on_chunk);

    t.may_drain = req.pool != nullptr;
    t.body_timeout = req.body_timeout;
    // The clock starts before the connection is made, so head_timeout covers lookup, connect, TLS
    // and any redirects up to the final headers. Zero leaves the phase unbounded.
    if (req.head_timeout.count() > 0) {
        t.phase_deadline = std::chrono::steady_clock::now() + req.head_timeout;
    }

    // The lease outlives the easy handle, which is always removed from it before it goes back.
    MultiLease multi(req.pool.get());
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy || !multi.get()) return std::unexpected(refused("could not create an HTTP transfer"));
    CURL* e = easy.get();
    t.easy = e;

    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    // Keeps curl from using signals for its time-outs, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, req.https_only ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!req.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, req.ca_file.c_str());
    if (!req.ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, req.ca_dir.c_str());
    // The "*" matches all hosts and so overrides proxies named in the environment.
    if (req.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    if (req.pool) {
        // The pool ages a whole cache from its last use, but a connection in it to another host
        // may have been idle longer. This gives curl the same limit for single connections.
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(req.pool->max_idle().count()));
    }
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    if (req.follow_redirects) {
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
        // Redirect targets get the same limit as the first URL, so an https_only request cannot be
        // led to plain http.
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, req.https_only ? "https" : "http,https");
    }
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
    if (req.timeout.count() > 0) {
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    }
    // Ends a transfer that stays below low_speed_limit bytes per second for low_speed_time. Both
    // must be positive for the check to be set.
    if (req.low_speed_limit > 0 && req.low_speed_time.count() > 0) {
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, req.low_speed_limit);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.low_speed_time.count()));
    }

    // Setting POSTFIELDS below turns the request into a POST, so a GET with a body needs its
    // method word put back. HEAD uses NOBODY so that curl does not wait for a body. POST needs
    // nothing here, and other methods, such as DELETE, only replace the word sent.
    if (req.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        if (!req.body.empty()) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
    } else if (req.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.method != "POST") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.method == "POST" || !req.body.empty()) {
        // curl keeps this pointer and does not copy the data, so req.body must stay unchanged
        // until the transfer ends. The explicit size allows NUL bytes in the body and lets an
        // empty POST go out with length 0.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    // Progress reports are off by default; without this on_progress would not run, and neither the
    // deadlines nor the stop token would be checked there.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

    CURLM* m = multi.get();
    if (curl_multi_add_handle(m, e) != CURLM_OK) {
        return std::unexpected(refused("could not start the HTTP transfer"));
    }
    CURLcode result = CURLE_OK;
    bool cancelled = false;
    {
        // The progress callback notices the token at curl's next tick; waking the poll makes
        // that immediate.
        std::stop_callback wake(st, [m] { curl_multi_wakeup(m); });
        int running = 1;
        for (;;) {
            CURLMcode mc = curl_multi_perform(m, &running);
            if (mc != CURLM_OK) {
                // The handle must come out on this early return too, before the easy handle is
                // freed and the lease ends.
                curl_multi_remove_handle(m, e);
                return std::unexpected(
                    HttpError{static_cast<int>(CURLE_FAILED_INIT),
                              fmt::format("HTTP transfer failed: {}", curl_multi_strerror(mc))});
            }
            // Tested before the stop token, so a transfer that has just completed keeps its result
            // even when a stop arrives at the same moment.
            if (running == 0) break;
            if (st.stop_requested()) {
                cancelled = true;
                break;
            }
            int wait_ms = 1000;
            if (t.draining) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    t.drain_deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;  // removing the handle closes the connection
                // duration_cast drops fractions, so one is added: with 12.7 ms left it yields 12,
                // and waiting 13 wakes just after the deadline instead of spinning before it. The
                // wait never exceeds 1000 ms.
                wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, wait_ms));
            } else if (t.phase_deadline != std::chrono::steady_clock::time_point::max()) {
                // Wake at the phase's bound so that its time-out is noticed on time.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    t.phase_deadline - std::chrono::steady_clock::now());
                // A deadline already past gives a negative remainder, which the clamp raises to 1
                // ms. The loop then returns to curl_multi_perform, and on_progress decides about
                // the time-out.
                wait_ms = static_cast<int>(
                    std::clamp<long long>(left.count() + 1, 1, static_cast<long long>(wait_ms)));
            }
            curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
        }
        // curl_multi_perform reports only failures of the multi handle; the outcome of the
        // transfer itself comes through this queue. When the loop was left early because draining
        // ran out, no message is waiting and result stays CURLE_OK.
        if (!cancelled) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
            }
        }
    }
    // Has to happen before the lease ends. A finished transfer leaves its connection in the cache
    // for reuse, while an unfinished one has it closed.
    curl_multi_remove_handle(m, e);

    if (t.stopped_by_callback && !t.callback_error) {
        // The caller chose to end the transfer: what arrived so far is the answer, whatever
        // happened to the rest of the body while it was being dropped.
        long code = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
        t.response.status = code;
        return std::move(t.response);
    }
    // Checked before the time-out because both abort with the same code; when both apply, the
    // caller gets the cancellation.
    if (cancelled || (result == CURLE_ABORTED_BY_CALLBACK && st.stop_requested())) {
        return std::unexpected(cancelled_error());
    }
    if (t.phase_timed_out && result == CURLE_ABORTED_BY_CALLBACK) {
        HttpError err;
        err.curl_code = static_cast<int>(CURLE_OPERATION_TIMEDOUT);
        err.message = fmt::format("{}: no {} within the time allowed",
                                  curl_easy_strerror(CURLE_OPERATION_TIMEDOUT),
                                  t.started ? "complete body" : "answer");
        err.timed_out = true;
        if (t.started) err.status = t.response.status;
        return std::unexpected(std::move(err));
    }
    // A handler threw, or the headers could not be stored. curl sees just a refused write, so the
    // recorded text replaces its general message.
    if (t.callback_error) {
        HttpError err;
        err.curl_code = static_cast<int>(result == CURLE_OK ? CURLE_WRITE_ERROR : result);
        err.message = *t.callback_error;
        return std::unexpected(std::move(err));
    }
    if (result != CURLE_OK) {
        HttpError err = curl_error(result, errbuf);
        // Keeps the status of a response that broke off midway, so the caller can tell it from a
        // failure before any answer.
        if (t.started) err.status = t.response.status;
        return std::unexpected(std::move(err));
    }
    // Covers a response whose headers did not start it and which had no body, such as one held
    // back as a redirect that curl did not follow. If on_start declines here, the transfer is
    // already over and the response is returned as usual.
    if (!t.fire_start()) {
        if (t.callback_error) {
            return std::unexpected(
                HttpError{static_cast<int>(CURLE_WRITE_ERROR), *t.callback_error});
        }
    }
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    t.response.status = code;
    return std::move(t.response);
}

}  // namespace

ConnectionPool::ConnectionPool(std::chrono::seconds max_idle) : max_idle_(max_idle) {}

// Closes the idle caches only. One out on lease is not in the list, so leases must end before the
// pool does.
ConnectionPool::~ConnectionPool() {
    for (const Idle& idle : idle_) curl_multi_cleanup(static_cast<CURLM*>(idle.multi));
}

// Takes outdated caches off the list and returns them for the caller to close. The caller must
// hold mu_. Reaching the limit counts as expired: with max_idle_ at 30 s, a cache idle for 30 s
// goes and one idle for 29 s stays.
std::vector<void*> ConnectionPool::expired(Clock::time_point now) {
    std::vector<void*> out;
    std::erase_if(idle_, [&](const Idle& idle) {
        if (now - idle.since < max_idle_) return false;
        out.push_back(idle.multi);
        return true;
    });
    return out;
}

// Hands one cache to one caller by removing it from the list, so simultaneous requests never share
// a multi handle. A new one is made only when no idle one is left, and the result is null if that
// fails.
void* ConnectionPool::take() {
    global_init();
    void* found = nullptr;
    std::vector<void*> old;
    {
        std::lock_guard lock(mu_);
        old = expired(Clock::now());
        if (!idle_.empty()) {
            // The most recently returned cache is taken first, as its connections are the
            // likeliest to be still open; the older ones are left to expire.
            found = idle_.back().multi;
            idle_.pop_back();
        }
    }
    // Closing connections can take a moment (TLS close notify); never under the lock.
    for (void* m : old) curl_multi_cleanup(static_cast<CURLM*>(m));
    return found ? found : curl_multi_init();
}

// Expects a handle with no transfer attached. Expired caches are collected before this one is
// added, and they are closed after the lock is released, as in take.
void ConnectionPool::give_back(void* multi) {
    std::vector<void*> old;
    {
        std::lock_guard lock(mu_);
        const auto now = Clock::now();
        old = expired(now);
        idle_.push_back(Idle{multi, now});
    }
    for (void* m : old) curl_multi_cleanup(static_cast<CURLM*>(m));
}

// Returns a copy of the first match, ignoring case. For a repeated name such as Set-Cookie, the
// caller must walk headers to see the others.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// Gives a fixed text for the code, not what the server sent. Unlisted codes yield an empty view;
// the others point at literals and stay valid for the life of the program.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

// Both perform and ConnectionPool::take call this before using curl. call_once makes concurrent
// first calls wait until the initialisation is complete.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Uses the largest unit that divides the size exactly, so nothing is rounded: 10485760 gives "10
// MiB", but 1536 gives "1536 bytes". Zero is excluded from the unit tests because it divides by
// all of them and would read "0 GiB".
std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kKiB = 1024;
    if (bytes != 0 && bytes % (kKiB * kKiB * kKiB) == 0) {
        return fmt::format("{} GiB", bytes / (kKiB * kKiB * kKiB));
    }
    if (bytes != 0 && bytes % (kKiB * kKiB) == 0)
        return fmt::format("{} MiB", bytes / (kKiB * kKiB));
    if (bytes != 0 && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
    return fmt::format("{} bytes", bytes);
}

// Reads the first Content-Length and ignores later ones. An empty value or one with a non-digit,
// such as "5, 5", counts as no length at all.
std::optional<std::uint64_t> content_length(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (!iequals(name, "Content-Length")) continue;
        std::string_view v = trim(value);
        if (v.empty()) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : v) {
            if (c < '0' || c > '9') return std::nullopt;
            const auto d = static_cast<std::uint64_t>(c - '0');
            // Tests for overflow before multiplying. With n at 1844674407370955161, a next digit
            // of 5 still fits and gives UINT64_MAX, while 6 does not. Returning the maximum
            // instead of nothing lets send refuse such a length against its cap.
            if (n > (UINT64_MAX - d) / 10) return UINT64_MAX;
            n = n * 10 + d;
        }
        return n;
    }
    return std::nullopt;
}

// Collects the whole body in memory, up to max_body bytes, where 0 means no limit. The lambdas
// capture locals by reference, which works because perform does not return before the transfer is
// over.
std::expected<Response, HttpError> send(const Request& request, std::stop_token st) {
    std::string body;
    const std::size_t cap = request.max_body;
    const bool has_body = request.method != "HEAD";
    bool too_large = false;
    long status = 0;
    auto r = perform(
        request,
        [&](long s, const Headers& headers) {
            status = s;
            // The Content-Length of a HEAD answer describes a body that is not sent, so it is not
            // held against the cap.
            if (cap == 0 || !has_body) return true;
            // A length announced beyond the cap is refused before a byte of the body is read.
            if (auto n = content_length(headers); n && *n > cap) {
                too_large = true;
                return false;
            }
            return true;
        },
        [&](std::string_view chunk) {
            // Written as a subtraction so that no sum can overflow; body never exceeds cap, so it
            // cannot go below zero. With a cap of 100 and 90 bytes held, a chunk of 10 fits and
            // one of 11 is refused.
            if (cap != 0 && chunk.size() > cap - body.size()) {
                too_large = true;
                return false;
            }
            // Grown by doubling as usual, but never reserved past the cap.
            const std::size_t needed = body.size() + chunk.size();
            if (cap != 0 && needed > body.capacity()) {
                // For example, needing 700 bytes with a capacity of 512 and a cap of 1000,
                // doubling asks for 1024 and the cap lowers that to 1000.
                body.reserve(std::min(std::max(needed, body.capacity() * 2), cap));
            }
            body.append(chunk);
            return true;
        },
        std::move(st));
    // Checked before r, because perform treats a callback that returned false as a normal end and
    // would hand back a success with a truncated body.
    if (too_large) {
        HttpError err;
        err.curl_code = static_cast<int>(CURLE_FILESIZE_EXCEEDED);
        err.message = fmt::format("the answer is larger than {}", size_text(cap));
        err.too_large = true;
        err.status = status;
        return std::unexpected(std::move(err));
    }
    if (!r) return r;
    r->body = std::move(body);
    return r;
}

std::expected<Response, HttpError> stream(const Request& request, OnStart on_start,
                                          OnChunk on_chunk, std::stop_token st) {
    if (!on_chunk) on_chunk = [](std::string_view) { return true; };
    return perform(request, std::move(on_start), std::move(on_chunk), std::move(st));
}

}  // namespace kestrova::platform::http
