#pragma once

// Listening sockets a test opens to see whether a child it starts can reach them: TCP on the
// loopback, a unix socket at a path, an abstract unix socket. Non-blocking, so `reached` asks
// without waiting. Header-only, so that any test binary can use it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

namespace kestrova::testing {

// The address of a unix socket named `name`: a path in the file system, or a name in the
// abstract namespace, with the length bind and sendto take. An abstract name is its bytes up to
// that length: `padded` gives it NUL-padded to the whole address, as node binds it.
struct UnixAddress {
    sockaddr_un addr{};
    socklen_t len = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};
inline UnixAddress unix_address(const std::string& name, bool abstract, bool padded = false) {
    UnixAddress a;
    a.addr.sun_family = AF_UNIX;
    const std::size_t at = abstract ? 1 : 0;
    const std::size_t n = std::min(name.size(), sizeof a.addr.sun_path - 1 - at);
    std::memcpy(a.addr.sun_path + at, name.data(), n);
    const std::size_t used = padded ? sizeof a.addr.sun_path : at + n + (abstract ? 0 : 1);
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + used);
    return a;
}

class Listener {
  public:
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    Listener(Listener&& o) noexcept
        : fd_(std::exchange(o.fd_, -1)), port_(o.port_), listening_(o.listening_) {}
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }

    // On 127.0.0.1, at a port the kernel picks (`port`).
    static Listener tcp() {
        Listener l(AF_INET);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(l.fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            ::getsockname(l.fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            l.port_ = ntohs(addr.sin_port);
        l.listen();
        return l;
    }
    // At a path in the file system.
    static Listener unix_path(const std::string& path) { return unix_socket(path, false, false); }
    // At `name` in the abstract namespace (no file). An abstract name is its bytes up to the
    // address length given: `padded` binds it as node does, NUL-padded to the whole address.
    static Listener abstract(const std::string& name, bool padded = false) {
        return unix_socket(name, true, padded);
    }

    bool listening() const { return listening_; }
    int port() const { return port_; }
    // Whether anyone has connected since the last call.
    bool reached() const {
        const int in = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (in < 0) return false;
        ::close(in);
        return true;
    }

  private:
    static Listener unix_socket(const std::string& name, bool abstract, bool padded) {
        Listener l(AF_UNIX);
        const UnixAddress a = unix_address(name, abstract, padded);
        if (::bind(l.fd_, a.get(), a.len) == 0) l.listen();
        return l;
    }
    explicit Listener(int family)
        : fd_(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
    void listen() { listening_ = fd_ >= 0 && ::listen(fd_, 16) == 0; }

    int fd_ = -1;
    int port_ = 0;
    bool listening_ = false;
};

}  // namespace kestrova::testing
