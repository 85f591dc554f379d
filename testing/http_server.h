#pragma once

// A loopback HTTP server for tests: bound to 127.0.0.1 on a port the kernel picks, answering
// from scripts (fixed replies, chunked streams with delays, connections dropped mid-stream)
// or from handlers, and keeping a log of every request it received.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace kestrova::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // as sent: path and query
    HeaderList headers;
    std::string body;
    int remote_port = -1;  // the client's port: requests that came on one connection share it

    // First value of the header, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// One piece of a chunked reply, written after waiting `delay`.
struct Chunk {
    std::string data;
    std::chrono::milliseconds delay{0};
};

struct ScriptedResponse {
    int status = 200;
    std::string content_type = "application/json";
    HeaderList headers;
    std::string body;  // the whole body, unless `chunked`
    // Waited before anything of the reply is sent (a slow server).
    std::chrono::milliseconds delay{0};
    // Chunked transfer encoding: `chunks` are written one by one, each after its delay.
    bool chunked = false;
    std::vector<Chunk> chunks;
    // After the chunks, drop the connection without the final empty chunk.
    bool close_abruptly = false;
    // While waiting out a chunk's delay, write the comment line ": ping" this often, so that a
    // client that closed the connection is noticed (writes to it fail) before the delay ends.
    std::chrono::milliseconds heartbeat{0};

    static ScriptedResponse text(int status, std::string body,
                                 std::string content_type = "text/plain");
    static ScriptedResponse json(int status, std::string body);
    // A chunked "text/event-stream" reply.
    static ScriptedResponse stream(std::vector<Chunk> chunks,
                                   std::string content_type = "text/event-stream");
};

// A certificate and its key, as PEM files.
struct TlsIdentity {
    std::string cert_file;
    std::string key_file;
};

// Writes a fresh self-signed certificate for 127.0.0.1 and "localhost" (with its key) into
// `dir`. The certificate is its own authority: trusting cert_file lets a client verify it.
std::optional<TlsIdentity> make_loopback_certificate(const std::string& dir);

class LoopbackServer {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    LoopbackServer();
    // Serves HTTPS with the given identity.
    explicit LoopbackServer(const TlsIdentity& identity);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // How long an idle kept-alive connection stays open on the server's side (1 s unless set);
    // set it before start().
    void set_keep_alive(std::chrono::seconds timeout);
    // Binds 127.0.0.1 on port 0 and starts serving. False if the socket cannot be bound.
    bool start();
    // Stops serving; handlers waiting in sleep_unless_stopped() return at once.
    void stop();

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" ("https://..." when serving TLS)
    std::string base_url() const;
    std::string url(std::string_view path) const { return base_url() + std::string(path); }

    // Routes match the method and the exact path (without the query). A later route for the
    // same method and path replaces the earlier one. Unrouted requests get 404 and are logged.
    void route(std::string method, std::string path, Handler handler);
    void respond(std::string method, std::string path, ScriptedResponse response);
    // The n-th request gets the n-th reply; once they run out, the last one repeats. Requests are
    // counted in the order of the log, so requests()[i] is the one that got the i-th reply even
    // when several arrive at once.
    void respond_sequence(std::string method, std::string path,
                          std::vector<ScriptedResponse> responses);
    // Answers every request no route matches (instead of the 404).
    void fallback(Handler handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Waits until at least n requests were received; false on time-out.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

    // Chunked replies that could not be written to the end because the client had closed the
    // connection, and a wait for the n-th of them (false on time-out).
    std::size_t client_closes() const;
    bool wait_for_client_closes(std::size_t n, std::chrono::milliseconds timeout) const;

    // For handlers: sleeps up to d, returning false early when the server is stopping.
    bool sleep_unless_stopped(std::chrono::milliseconds d) const;
    bool stopping() const;

    // Applies a script to a response; for handlers that want a scripted reply after their own
    // checks.
    void apply(const ScriptedResponse& script, httplib::Response& res) const;

  private:
    // A route answers from its handler, or from the next reply of its sequence.
    struct Sequence {
        std::vector<ScriptedResponse> replies;
        std::size_t next = 0;
    };
    struct Route {
        Handler handler;
        std::shared_ptr<Sequence> sequence;
    };

    void dispatch(const httplib::Request& req, httplib::Response& res);
    void install_dispatcher();

    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    std::thread thread_;
    int port_ = 0;
    bool started_ = false;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    std::map<std::pair<std::string, std::string>, Route> routes_;
    Handler fallback_;
    std::vector<RecordedRequest> log_;
    mutable std::size_t client_closes_ = 0;  // counted by apply(), which handlers call
};

// A bare TCP listener on 127.0.0.1 for replies no HTTP server would send: it reads each
// request's head, writes `reply` byte for byte (possibly nothing, or a broken response) and
// closes the connection.
class RawTcpServer {
  public:
    explicit RawTcpServer(std::string reply);
    ~RawTcpServer();
    RawTcpServer(const RawTcpServer&) = delete;
    RawTcpServer& operator=(const RawTcpServer&) = delete;

    bool start();
    void stop();
    int port() const { return port_; }
    std::string base_url() const;
    std::size_t connections() const;
    // The head (request line and headers) of each request read, byte for byte.
    std::vector<std::string> request_heads() const;

  private:
    void serve();

    std::string reply_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::size_t connections_ = 0;
    std::vector<std::string> heads_;
};

// A loopback port with nothing listening on it (bound, then closed), for refused connections.
int unused_loopback_port();

}  // namespace kestrova::testing
