#include "testing/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kestrova::testing {
namespace {

// The sizes are compared first because std::equal with three iterators reads as many characters of
// b as a has. The casts matter since tolower() is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Binds a TCP socket to 127.0.0.1 on a kernel-chosen port; returns the fd and fills port.
int bind_loopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel to choose; getsockname() below then overwrites addr with the port it
    // gave.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

// Gives the first match in logged order, ignoring case as HTTP header names do. A header sent with
// an empty value gives an empty string, not nullopt.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

ScriptedResponse ScriptedResponse::text(int status, std::string body, std::string content_type) {
    ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

ScriptedResponse ScriptedResponse::json(int status, std::string body) {
    return text(status, std::move(body), "application/json");
}

// Setting chunked makes apply() play the chunks and ignore body.
ScriptedResponse ScriptedResponse::stream(std::vector<Chunk> chunks, std::string content_type) {
    ScriptedResponse r;
    r.chunked = true;
    r.chunks = std::move(chunks);
    r.content_type = std::move(content_type);
    return r;
}

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {
    install_dispatcher();
}

LoopbackServer::LoopbackServer(const TlsIdentity& identity)
    : server_(std::make_unique<httplib::SSLServer>(identity.cert_file.c_str(),
                                                   identity.key_file.c_str())),
      tls_(true) {
    install_dispatcher();
}

void LoopbackServer::install_dispatcher() {
    // An idle kept-alive connection occupies a worker thread until this many seconds pass, so the
    // value is kept low.
    server_->set_keep_alive_timeout(1);
    // The library writes a reply's head and body apart; without this, Nagle's rule holds the
    // body back until the client acknowledges the head, which a client that delays its
    // acknowledgements does only after tens of milliseconds.
    server_->set_tcp_nodelay(true);
    // Every method goes through one dispatcher that matches exact paths.
    auto h = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    // The library also sends HEAD requests to the Get handlers, but dispatch() still sees the
    // method as HEAD, so a route for GET does not match them.
    server_->Get(".*", h);
    server_->Post(".*", h);
    server_->Put(".*", h);
    server_->Patch(".*", h);
    server_->Delete(".*", h);
    server_->Options(".*", h);
}

void LoopbackServer::set_keep_alive(std::chrono::seconds timeout) {
    server_->set_keep_alive_timeout(timeout.count());
}

LoopbackServer::~LoopbackServer() {
    stop();
}

bool LoopbackServer::start() {
    if (started_) return true;
    // The library listens with a backlog of 5, fixed when it was built: when a parallel flow's
    // ten branches connect at once the kernel drops the surplus handshakes and those clients
    // retry only a second later. Note the listening socket as it is made and listen on it again
    // with a full backlog (Linux lets listen() resize the queue of a listening socket).
    socket_t made = INVALID_SOCKET;
    // This replaces the library's own callback, so its defaults are applied by hand. The callback
    // refers to a local and is meant to run inside the bind call just below.
    server_->set_socket_options([&made](socket_t sock) {
        httplib::default_socket_options(sock);
        made = sock;
    });
    int port = server_->bind_to_any_port("127.0.0.1");
    // is_valid() is also what reports a TLS server whose certificate or key could not be loaded.
    if (port <= 0 || !server_->is_valid()) return false;
    if (made != INVALID_SOCKET && ::listen(made, SOMAXCONN) != 0) return false;
    port_ = port;
    started_ = true;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only takes effect once the accept loop runs, so wait for it here.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// The flag is raised and waiters are woken before the library is stopped: its listening thread
// waits for the workers, so a handler still asleep in a long scripted delay would hold up the
// join.
void LoopbackServer::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (!started_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
    started_ = false;
}

std::string LoopbackServer::base_url() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void LoopbackServer::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(mu_);
    // A route holds either a handler or a sequence. Assigning replaces whatever the same method
    // and path had before, a half-used sequence included.
    routes_[{std::move(method), std::move(path)}] = Route{std::move(handler), nullptr};
}

void LoopbackServer::respond(std::string method, std::string path, ScriptedResponse response) {
    route(std::move(method), std::move(path),
          [this, response = std::move(response)](const httplib::Request&, httplib::Response& res) {
              apply(response, res);
          });
}

void LoopbackServer::respond_sequence(std::string method, std::string path,
                                      std::vector<ScriptedResponse> responses) {
    // Shared, so that a request already being answered keeps its replies alive when the route is
    // replaced meanwhile.
    auto sequence = std::make_shared<Sequence>();
    sequence->replies = std::move(responses);
    std::lock_guard lock(mu_);
    routes_[{std::move(method), std::move(path)}] = Route{nullptr, std::move(sequence)};
}

void LoopbackServer::fallback(Handler handler) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(handler);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(mu_);
    return log_;
}

std::size_t LoopbackServer::request_count() const {
    std::lock_guard lock(mu_);
    return log_.size();
}

// n is a total over the whole log, not a number of further requests, so the call returns at once
// when that many were already logged.
bool LoopbackServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return log_.size() >= n; });
}

std::size_t LoopbackServer::client_closes() const {
    std::lock_guard lock(mu_);
    return client_closes_;
}

bool LoopbackServer::wait_for_client_closes(std::size_t n,
                                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return client_closes_ >= n; });
}

// True when the full time passed, false when stop() cut it short or had already been called. It
// takes mu_, so callers must not hold it.
bool LoopbackServer::sleep_unless_stopped(std::chrono::milliseconds d) const {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

bool LoopbackServer::stopping() const {
    std::lock_guard lock(mu_);
    return stopping_;
}

void LoopbackServer::apply(const ScriptedResponse& script, httplib::Response& res) const {
    if (script.delay.count() > 0 && !sleep_unless_stopped(script.delay)) {
        res.status = 503;
        return;
    }
    res.status = script.status;
    for (const auto& [k, v] : script.headers) res.set_header(k, v);
    if (!script.chunked) {
        res.set_content(script.body, script.content_type.c_str());
        return;
    }
    // The library calls the provider after this function has returned, when script may be gone, so
    // the chunks are copied and the position lives in shared storage.
    auto chunks = std::make_shared<std::vector<Chunk>>(script.chunks);
    bool close_abruptly = script.close_abruptly;
    const auto heartbeat = script.heartbeat;
    auto index = std::make_shared<std::size_t>(0);
    res.set_chunked_content_provider(
        script.content_type,
        [this, chunks, close_abruptly, heartbeat, index](std::size_t, httplib::DataSink& sink) {
            // Each call plays one chunk; the call after the last one ends the body, properly or by
            // dropping the connection.
            if (*index >= chunks->size()) {
                if (close_abruptly) return false;  // drop the connection, no final chunk
                sink.done();
                return true;
            }
            const Chunk& c = (*chunks)[(*index)++];
            // A failed write is counted as the client having closed. A stream ended by stop()
            // returns false without passing here, so it does not add to the count.
            auto closed = [&] {
                {
                    std::lock_guard lock(mu_);
                    ++client_closes_;
                }
                cv_.notify_all();
                return false;
            };
            auto left = c.delay;
            while (left.count() > 0) {
                // With a delay of 250 ms and a heartbeat of 100 ms the steps are 100, 100 and 50,
                // each followed by a ping, and then the data goes out. Without a heartbeat the
                // whole delay is one sleep.
                const auto step = heartbeat.count() > 0 ? std::min(left, heartbeat) : left;
                if (!sleep_unless_stopped(step)) return false;
                left -= step;
                // A line starting with a colon is a comment in an event stream, so clients skip
                // it, while a failed write shows during the delay that the client left.
                static constexpr std::string_view kPing = ": ping\n";
                if (heartbeat.count() > 0 && !sink.write(kPing.data(), kPing.size()))
                    return closed();
            }
            // A chunk without data writes nothing of its own and so acts as a pause.
            if (!c.data.empty() && !sink.write(c.data.data(), c.data.size())) return closed();
            return true;
        });
}

void LoopbackServer::dispatch(const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
        std::lock_guard lock(mu_);
        RecordedRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        rec.target = req.target;
        for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
        rec.body = req.body;
        rec.remote_port = req.remote_port;
        log_.push_back(std::move(rec));
        // The library's path has the query removed and escapes decoded, so routes are matched
        // without them; the logged target keeps both.
        auto it = routes_.find({req.method, req.path});
        if (it != routes_.end() && it->second.sequence) {
            // The reply is picked with the log entry, under the same lock: picked apart, two
            // requests arriving at once could be logged in one order and answered in the other.
            const std::shared_ptr<Sequence> sequence = it->second.sequence;
            if (sequence->replies.empty()) {
                handler = [](const httplib::Request&, httplib::Response& res) { res.status = 500; };
            } else {
                // The last reply repeats: with two replies, requests one, two and three get
                // indices 0, 1 and 1.
                const std::size_t i = std::min(sequence->next++, sequence->replies.size() - 1);
                handler = [this, sequence, i](const httplib::Request&, httplib::Response& res) {
                    apply(sequence->replies[i], res);
                };
            }
        } else if (it != routes_.end()) {
            handler = it->second.handler;
        }
        // The fallback runs only when no route gave a handler; with neither, the answer is 404.
        if (!handler) handler = fallback_;
    }
    // Waiters are told before the handler runs, so a test can see a request arrive while its reply
    // is still delayed.
    cv_.notify_all();
    if (!handler) {
        res.status = 404;
        res.set_content("no route", "text/plain");
        return;
    }
    // Runs without mu_, since apply() locks it again to sleep and a slow reply would otherwise
    // block other requests.
    handler(req, res);
}

// ---------------------------------------------------------------------------------------

RawTcpServer::RawTcpServer(std::string reply) : reply_(std::move(reply)) {}

RawTcpServer::~RawTcpServer() {
    stop();
}

bool RawTcpServer::start() {
    if (listen_fd_ >= 0) return true;
    int fd = bind_loopback(port_);
    if (fd < 0) return false;
    if (::listen(fd, 16) != 0) {
        ::close(fd);
        return false;
    }
    // Set before the thread starts, because serve() reads it; it also marks the server as running.
    listen_fd_ = fd;
    thread_ = std::thread([this] { serve(); });
    return true;
}

void RawTcpServer::stop() {
    if (listen_fd_ < 0) return;
    // Wakes the accept() below; the thread then closes nothing more.
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The descriptor is closed only after the join, so serve() cannot call accept on a number the
    // system has reused.
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    listen_fd_ = -1;
}

std::string RawTcpServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::size_t RawTcpServer::connections() const {
    std::lock_guard lock(mu_);
    return connections_;
}

std::vector<std::string> RawTcpServer::request_heads() const {
    std::lock_guard lock(mu_);
    return heads_;
}

// Connections are handled one at a time, so a slow client delays the next one and also stop().
// Each is counted on accept but its head is stored only after reading, so connections() can run
// ahead of request_heads().
void RawTcpServer::serve() {
    for (;;) {
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR) continue;
            return;
        }
        {
            std::lock_guard lock(mu_);
            ++connections_;
        }
        // Read the request head (bounded in time and size), then reply and hang up.
        std::string head;
        char buf[4096];
        // The 2000 ms limit applies to each wait for bytes, not to the whole head. The size is
        // checked before a read, so the head can pass 1 MiB by less than one buffer.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1u << 20)) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(mu_);
            // Body bytes that came along are cut off. Without a blank line find() gives npos and
            // all that was read is kept, which is an empty entry for a client that sent nothing.
            heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
        }
        std::size_t off = 0;
        while (off < reply_.size()) {
            // MSG_NOSIGNAL turns a vanished client into an error here; otherwise SIGPIPE could end
            // the test process.
            ssize_t n = ::send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::shutdown(c, SHUT_RDWR);
        ::close(c);
    }
}

// Writes cert.pem and key.pem into dir, which must exist, and returns their paths, or nullopt when
// a checked step fails. Files of the same names are overwritten.
std::optional<TlsIdentity> make_loopback_certificate(const std::string& dir) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    if (!key || !cert) return std::nullopt;
    // Versions count from zero, so 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour ago, which tolerates small clock differences, until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, and the certificate is signed with its own key, so a
    // client can trust it directly as its root.
    X509_set_issuer_name(cert.get(), name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // Clients check an IP address against the alternative names, so the common name alone would
    // not do; CA:TRUE lets the certificate act as its own authority.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (ext == nullptr) return std::nullopt;
        // The certificate takes a copy, so the extension is still ours to free.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the fields set above.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return std::nullopt;

    TlsIdentity id{dir + "/cert.pem", dir + "/key.pem"};
    auto write = [](const std::string& path, auto&& writer) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return false;
        bool ok = writer(f) == 1;
        // Buffered data may fail to reach the disk only at fclose(), so its result counts too, and
        // the file is closed even when the writer failed.
        return std::fclose(f) == 0 && ok;
    };
    bool ok = write(id.cert_file, [&](FILE* f) { return PEM_write_X509(f, cert.get()); }) &&
              write(id.key_file, [&](FILE* f) {
                  // No cipher is given, so the key is stored unencrypted and loads without a
                  // passphrase.
                  return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
              });
    if (!ok) return std::nullopt;
    return id;
}

// The port was free a moment ago but is not reserved, so another process may take it. Gives 0 when
// binding failed.
int unused_loopback_port() {
    int port = 0;
    int fd = bind_loopback(port);
    if (fd < 0) return 0;
    ::close(fd);
    return port;
}

}  // namespace kestrova::testing
